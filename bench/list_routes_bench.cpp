// The list routes and the list sources behind them, through the real pieces
// at the catalogue fixture (50,000 movies, 2,000 shows).
//
// BM_ListRoutesEntriesPage: GET /api/lists/{id}/entries?limit=250 of a
// household TMDB list of 250 entries the library has. Target: at most 10 ms.
// BM_ListRoutesCachedPreview: POST /api/lists/preview of an import of 250
// TMDB links the library has, answered from the preview cache. Target: at
// most 5 ms.
// BM_ListRoutesListMediaLists: GET /api/lists of a person with 25 lists of
// 50 entries. Target: at most 10 ms.
// BM_ListRoutesParseImdbExport: reading a 1 MiB IMDb export. Target: at
// most 50 ms.
// BM_ListRoutesImport250: matching 250 title lines against the fake TMDB
// answering at once (its client's request limit lifted); the library is
// read with at most three statements whatever the lines. Target: at most 1 s.
// BM_ListRoutesMdblistCreates10: ten MDBList lists made one after another
// through POST /api/lists keep MDBList's shared pace (2 a second, bursts of
// 4): at least 3 s.
// BM_ListRoutesResolverOneFlight: 32 asks of one IMDb id at once send one
// TMDB request (counter tmdb_requests).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "access/service.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/json.h"
#include "base/worker.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/token_bucket.h"
#include "lists/importer.h"
#include "lists/resolver.h"
#include "lists/service.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace {

using namespace std::chrono_literals;

// Set as the default handler by RoutesFixture, it turns every level off so that log lines from the
// routes do not weigh on the timings.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// A request limiter with figures so large that the 250 searches of an import never wait for it.
// Each call makes a new bucket, so clients do not share one.
std::shared_ptr<vc::httpx::TokenBucket> unlimited() {
  return std::make_shared<vc::httpx::TokenBucket>(1e6, 1000000);
}

// The order of the members matters, since they are destroyed from the last to the first: frame
// goes before the services it points to, loop before the lists service it runs, and lists before
// the bus and the clients it was given. A new member belongs below whatever it uses.
struct RoutesFixture {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::settings::Store> store;
  std::shared_ptr<vc::auth::Service> auth;
  vc::tmdb::FakeTmdb fake_tmdb;
  vc::mdblist::FakeMdblist fake_mdb;
  std::unique_ptr<vc::tmdb::Client> tmdb;
  std::unique_ptr<vc::mdblist::Client> mdb;
  vc::events::Bus bus;
  std::shared_ptr<vc::lists::Service> lists;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  vc::CancelSource root{vc::Context{}};
  vc::Worker loop;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token, other_token;
  int64_t big_list = 0;
  std::string import_text;
  std::string error;

  RoutesFixture() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }
  // Runs before any member is destroyed, so the loop's context is already cancelled by the time
  // loop and then lists are taken down.
  ~RoutesFixture() { root.cancel(); }

  // A list of `entries` titles the library has, 1 in 5 a show.
  vc::Result<int64_t> list_of(const vc::Context& ctx, std::optional<int64_t> owner, int seed,
                              int entries) {
    // The row is written straight to the table, so no chart is fetched from TMDB. An empty `owner`
    // is stored as NULL, which is how build makes the household list.
    const int64_t id = TRY(q->query_one<int64_t>(
        ctx,
        "INSERT INTO media_lists (owner_id, created_by, screen, name, source_kind, params, "
        "media_type, entry_limit) VALUES (?, ?, 'home', ?, 'tmdb', '{\"chart\":\"popular\"}', "
        "'all', 250) RETURNING id",
        owner, owner, fmt::format("Chart {}", seed)));
    // Titles are picked by stepping through the ids from the smallest one. With seed 1, entry 1 is
    // the movie at offset 397 + 13 = 410 and entry 5 the show at offset 131 + 35 = 166. Over 250
    // entries the steps reach 3,250 for movies and 1,750 for shows, below 50,000 and 2,000, so no
    // title comes twice in a list. The WHERE true is needed: without it SQLite would read ON
    // CONFLICT as the ON of a join.
    TRY(q->exec(ctx,
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
                "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title) "
                "SELECT ?1, i, CASE WHEN i % 5 = 0 THEN 'tv' ELSE 'movie' END, "
                "CASE WHEN i % 5 = 0 THEN (SELECT tmdb_id FROM shows WHERE id = "
                "(SELECT MIN(id) FROM shows) + (?2 * 131 + i * 7) % 2000) "
                "ELSE (SELECT tmdb_id FROM movies WHERE id = (SELECT MIN(id) FROM movies) "
                "+ (?2 * 397 + i * 13) % 50000) END, 'Title ' || i FROM n WHERE true "
                "ON CONFLICT DO NOTHING",
                id, seed, entries));
    return id;
  }

  // TRY leaves at the first failure, and the constructor turns that into `error`, which makes each
  // benchmark using the fixture skip. The catalogue has to come first, because the lists, the
  // import text and the sessions are all taken from its rows.
  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    big_list = TRY(list_of(ctx, std::nullopt, 1, 250));
    // Seeds 100 to 124 give each of the first person's 25 lists a different run of titles.
    for (int l = 0; l < 25; ++l) TRY(list_of(ctx, c.people.front(), 100 + l, 50));
    const auto ids = TRY(q->query_all<int64_t>(
        ctx, "SELECT tmdb_id FROM movies WHERE tmdb_id IS NOT NULL ORDER BY id LIMIT 250"));
    for (int64_t id : ids) import_text += fmt::format("https://www.themoviedb.org/movie/{}\n", id);
    TRY(q->exec(ctx,
                "UPDATE media_files SET match_status = 'matched' WHERE id IN "
                "(SELECT media_file_id FROM episode_files)"));
    // Run after the tables are filled, so that SQLite plans its queries from the real row counts.
    TRY(q->exec(ctx, "ANALYZE"));
    // As the server has them: the snapshots built before the first request,
    // the list service's loop running (so its caches serve) but never
    // reaching a pass.
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    TRY(snapshots->warm(ctx));

    tmdb = vc::tmdb::Client::new_with(
        {.key = "k", .base_url = fake_tmdb.base_url(), .limiter = unlimited()});
    // MDBList's own pace, as the server has it.
    mdb = vc::mdblist::Client::create({.key = "demo", .base_url = fake_mdb.base_url()});
    store = std::make_unique<vc::settings::Store>(*q);
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    token =
        TRY(auth->create_session(ctx, c.people.front(), vc::auth::Client{.kind = "device"})).token;
    // A second person, used for the lists made through POST, so that those are not asked for by
    // the person whose 25 lists are timed.
    other_token =
        TRY(auth->create_session(ctx, c.people.at(1), vc::auth::Client{.kind = "device"})).token;
    lists = std::make_shared<vc::lists::Service>(
        *q, vc::lists::ServiceOptions{
                .tmdb = tmdb.get(), .mdb = *mdb, .bus = &bus, .delay = 24h, .every = 24h});
    // The worker holds a bare pointer to the service, so it must end before `lists` does. The wait
    // below it has no time limit: build goes on only once the service says it is running.
    loop =
        vc::Worker::start(root.context(), [l = lists.get()](const vc::Context& c) { l->run(c); });
    while (!lists->running()) std::this_thread::sleep_for(1ms);
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    // Access, settings, bus, the clients and the snapshots are handed over as bare pointers. The
    // fixture keeps owning them and they must outlive frame.
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.settings = store.get();
    d.bus = &bus;
    d.tmdb = tmdb.get();
    d.mdblist = mdb.get();
    d.lists = lists;
    d.snapshots = snapshots.get();
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }

  // The answer's status, the error set on the state when it is not `want`.
  bool send(benchmark::State& state, std::string method, std::string target, std::string body,
            int want, const std::string& who) {
    // Content-Type is sent only along with a body, so the GET requests carry just the sign-in
    // header.
    vc::api::testing::TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers.emplace_back("Authorization", "Bearer " + who);
    if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
    auto sent = vc::api::testing::run(frame.router->handler(), r);
    if (sent.status == want) return true;
    // Only the first 300 bytes of the answer go into the message, as a list answer can be long. A
    // false return tells the caller to stop its loop.
    state.SkipWithError(fmt::format("status {} {}", sent.status, sent.body.substr(0, 300)).c_str());
    return false;
  }
};

RoutesFixture& routes() {
  // Built by whichever benchmark asks first, outside its timed loop, and shared by the rest. Rows
  // one benchmark writes are therefore there for those that run later.
  static RoutesFixture f;
  return f;
}

// A macro and not a function because it declares `f` in the caller and may return from it. It
// expects a variable named `state` in scope.
#define VC_FIXTURE_OR_SKIP(f)             \
  RoutesFixture& f = routes();            \
  if (!f.error.empty()) {                 \
    state.SkipWithError(f.error.c_str()); \
    return;                               \
  }

void BM_ListRoutesEntriesPage(benchmark::State& state) {
  VC_FIXTURE_OR_SKIP(f);
  // The limit equals the number of entries asked for when the list was made, so one request reads
  // the whole list.
  const std::string target = fmt::format("/api/lists/{}/entries?limit=250", f.big_list);
  for (auto _ : state)
    if (!f.send(state, "GET", target, "", 200, f.token)) return;
}
BENCHMARK(BM_ListRoutesEntriesPage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_ListRoutesCachedPreview(benchmark::State& state) {
  VC_FIXTURE_OR_SKIP(f);
  vc::json::object src{{"kind", "import"}, {"text", f.import_text}};
  // Serialising the source escapes the line breaks of the import text. The doubled braces are
  // fmt's way to write a single brace.
  const std::string body =
      fmt::format(R"({{"mediaType":"movie","limit":250,"source":{}}})", vc::json::serialize(src));
  // Every request sends this same body, so the timed ones find the answer this untimed one left in
  // the cache.
  if (!f.send(state, "POST", "/api/lists/preview", body, 200, f.token)) return;  // fills it
  for (auto _ : state)
    if (!f.send(state, "POST", "/api/lists/preview", body, 200, f.token)) return;
}
BENCHMARK(BM_ListRoutesCachedPreview)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_ListRoutesListMediaLists(benchmark::State& state) {
  VC_FIXTURE_OR_SKIP(f);
  for (auto _ : state)
    if (!f.send(state, "GET", "/api/lists", "", 200, f.token)) return;
}
BENCHMARK(BM_ListRoutesListMediaLists)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_ListRoutesParseImdbExport(benchmark::State& state) {
  std::string text =
      "Position,Const,Created,Modified,Description,Title,URL,Title Type,IMDb "
      "Rating,Runtime (mins),Year,Genres,Num Votes,Release Date,Directors\n";
  // Rows are added until fewer than about 200 bytes are left. The longest row is under 200 bytes,
  // so the text ends just below kMostImportBytes and is not refused for its size. Every seventh
  // row is a series: row 7 is a "TV Series" of 1957. The commas inside quotes make the parser
  // honour the quoting.
  for (int i = 1; text.size() < vc::lists::kMostImportBytes - 200; ++i)
    text += fmt::format(
        "{},tt{:07d},2024-01-01,2024-01-01,,\"A Title, Part {}\",https://www.imdb.com/title/"
        "tt{:07d}/,{},7.1,101,{},\"Drama, Crime\",12345,1999-01-01,\"Some Director\"\n",
        i, i, i, i, i % 7 == 0 ? "TV Series" : "Movie", 1950 + i % 70);
  size_t lines = 0;
  for (auto _ : state) {
    auto got = vc::lists::parse_import(text);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    lines = got->lines.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ListRoutesParseImdbExport)->Unit(benchmark::kMillisecond);

void BM_ListRoutesImport250(benchmark::State& state) {
  VC_FIXTURE_OR_SKIP(f);
  std::vector<vc::lists::Line> lines;
  // The number makes each title different, so no two lines can share one search.
  for (int i = 0; i < 250; ++i)
    lines.push_back({.title = fmt::format("Unlisted title {}", i), .year = 2000});
  const vc::Context ctx;
  size_t before = f.fake_tmdb.request_count();
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh resolver and no searches remembered: every line asks TMDB.
    vc::lists::Resolver resolver(f.tmdb.get(), vc::system_clock());
    vc::lists::Importer importer(f.q, f.tmdb.get(), &resolver);
    // Taken afresh in each iteration, so the counter reports the requests of the last import
    // alone, not the sum of them all.
    before = f.fake_tmdb.request_count();
    state.ResumeTiming();
    auto got = importer.resolve(ctx, lines, "all");
    // Every line must give an entry, matched or not. A shorter answer would mean less work was
    // timed.
    if (!got || got->size() != 250) {
      state.SkipWithError(got ? "not 250 entries" : got.error().message().c_str());
      return;
    }
  }
  state.counters["tmdb_requests"] = static_cast<double>(f.fake_tmdb.request_count() - before);
}
BENCHMARK(BM_ListRoutesImport250)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5));

void BM_ListRoutesMdblistCreates10(benchmark::State& state) {
  VC_FIXTURE_OR_SKIP(f);
  // Counts on across iterations, so each list gets a name of its own, from "Top 0" on.
  int made = 0;
  for (auto _ : state) {
    // The waiting is what gets timed. Four creates can go at once and the other six come at 2 a
    // second, which makes the 3 s.
    for (int i = 0; i < 10; ++i) {
      const std::string body =
          fmt::format(R"({{"name":"Top {}","mediaType":"movie","screen":"home",)"
                      R"("source":{{"kind":"mdblist","ref":"demo/top-films"}}}})",
                      made);
      if (!f.send(state, "POST", "/api/lists", body, 201, f.other_token)) return;
      ++made;
    }
  }
  state.counters["lists"] = made;
}
BENCHMARK(BM_ListRoutesMdblistCreates10)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(1));

void BM_ListRoutesResolverOneFlight(benchmark::State& state) {
  // This benchmark has its own fake and client, so requests made by the others never enter its
  // count.
  vc::tmdb::FakeTmdb fake;
  auto tmdb =
      vc::tmdb::Client::new_with({.key = "k", .base_url = fake.base_url(), .limiter = unlimited()});
  const vc::Context ctx;
  size_t requests = 0;
  for (auto _ : state) {
    // A new resolver for each iteration has no remembered answer, so the id has to be asked for
    // again.
    vc::lists::Resolver resolver(tmdb.get(), vc::system_clock());
    const size_t before = fake.request_count();
    {
      // The tasks borrow `resolver` and `ctx` by reference and must be joined before either goes.
      // Joining also makes sure all 32 asks are over before the requests are counted.
      vc::TaskSet tasks;
      for (int i = 0; i < 32; ++i)
        tasks.spawn([&] { (void)resolver.find(ctx, "imdb_id", "tt0078748", "movie"); });
      tasks.join();
    }
    requests = fake.request_count() - before;
  }
  state.counters["tmdb_requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_ListRoutesResolverOneFlight)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(20));

}  // namespace

// List rows and the refresh pass, through the real pieces.
//
// BM_ListRowsHome: GET /api/home?arranged=true with a real session at the
// catalogue fixture (50,000 movies, 2,000 shows, 100,000 episodes) with 20
// household list rows on Home: 15 TMDB lists of 250 entries (200 movies and
// 50 shows each) and 5 library lists, the list service's loop running so
// its caches serve. Warm caches: median at most 10 ms. After a
// library.changed (the caches start afresh): median at most 60 ms.
// BM_ListRowsHomeAfterATitleChange: the same after a change the library
// tables hold (a title renamed), for what a real change costs.
// BM_HomeWithoutListRows: the same Home unarranged (its fixed rows, no
// list rows), for what Home costs without them.
//
// BM_ListStorePass20: one refresh pass of 20 due TMDB lists against the
// fake TMDB answering at once. Target: at most 1 s. Its ten trending lists
// read seven pages each and its ten others one page of list 1; lists that
// ask the same share one fetch in a pass, so it makes 8 requests, within
// the TMDB client's own limit (20 a second, bursts of 10) but for its
// refill between iterations; 20 lists each asking something else would
// make 80 and be held to 3.5 s. BM_ListStorePass20Unlimited lifts that
// limit to show the rest.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "access/service.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/worker.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/token_bucket.h"
#include "lists/service.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "tmdb/fake_tmdb.h"

namespace {

using namespace std::chrono_literals;

struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

struct HomeListsFixture {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::settings::Store> store;
  std::shared_ptr<vc::auth::Service> auth;
  vc::events::Bus bus;
  std::shared_ptr<vc::lists::Service> lists;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  vc::CancelSource root{vc::Context{}};
  vc::Worker loop;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token;
  std::string error;

  HomeListsFixture() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }
  ~HomeListsFixture() { root.cancel(); }

  // A household TMDB list of 200 movies and 50 shows the library has.
  vc::Status tmdb_list(const vc::Context& ctx, int seed) {
    const int64_t id = TRY(q->query_one<int64_t>(
        ctx,
        "INSERT INTO media_lists (screen, name, source_kind, params, media_type, entry_limit) "
        "VALUES ('home', ?, 'tmdb', '{\"chart\":\"popular\"}', 'all', 250) RETURNING id",
        fmt::format("Chart {}", seed)));
    return q->exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
                   "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title) "
                   "SELECT ?1, i, CASE WHEN i % 5 = 0 THEN 'tv' ELSE 'movie' END, "
                   "CASE WHEN i % 5 = 0 THEN (SELECT tmdb_id FROM shows WHERE id = "
                   "(SELECT MIN(id) FROM shows) + (?2 * 131 + i * 7) % 2000) "
                   "ELSE (SELECT tmdb_id FROM movies WHERE id = (SELECT MIN(id) FROM movies) "
                   "+ (?2 * 397 + i * 13) % 50000) END, 'Title' FROM n WHERE true "
                   "ON CONFLICT DO NOTHING",
                   id, seed);
  }

  vc::Status library_list(const vc::Context& ctx, int64_t library, std::string_view params,
                          std::string_view media_type) {
    return q->exec(ctx,
                   "INSERT INTO media_lists (screen, name, source_kind, params, media_type) "
                   "VALUES ('home', 'Saved view', 'library', ?, ?)",
                   fmt::format(R"({{"libraryId":{},{}}})", library, params), media_type);
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    for (int l = 0; l < 15; ++l) TRY(tmdb_list(ctx, l));
    TRY(library_list(ctx, c.movie_library, R"("sort":"title")", "movie"));
    TRY(library_list(ctx, c.movie_library, R"("sort":"year","decade":1990)", "movie"));
    TRY(library_list(ctx, c.movie_library, R"("sort":"added","filter":"4k")", "movie"));
    TRY(library_list(ctx, c.tv_library, R"("sort":"title")", "tv"));
    TRY(library_list(ctx, c.tv_library, R"("sort":"aired","filter":"continuing")", "tv"));
    TRY(q->exec(ctx, "ANALYZE"));
    // As the server has them: built before the first request.
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    TRY(snapshots->warm(ctx));
    store = std::make_unique<vc::settings::Store>(*q);
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    token =
        TRY(auth->create_session(ctx, c.people.front(), vc::auth::Client{.kind = "device"})).token;
    // The loop runs (so the caches serve) but never reaches a pass.
    lists = std::make_shared<vc::lists::Service>(
        *q, vc::lists::ServiceOptions{.bus = &bus, .delay = 24h, .every = 24h});
    loop =
        vc::Worker::start(root.context(), [l = lists.get()](const vc::Context& c) { l->run(c); });
    while (!lists->running()) std::this_thread::sleep_for(1ms);
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.settings = store.get();
    d.bus = &bus;
    d.lists = lists;
    d.snapshots = snapshots.get();
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }

  // The list rows of one Home answer, or -1 with the error set.
  int home(benchmark::State& state, std::string target = "/api/home?arranged=true") {
    auto h = frame.router->handler();
    vc::api::testing::TestRequest r{.target = std::move(target)};
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto sent = vc::api::testing::run(h, r);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {} {}", sent.status, sent.body).c_str());
      return -1;
    }
    const boost::json::value body = sent.json();
    const auto* rows = body.as_object().if_contains("rows");
    if (!r.target.ends_with("arranged=true")) return 0;
    if (!rows || !rows->is_array()) {
      state.SkipWithError("Home sent no rows");
      return -1;
    }
    int list_rows = 0;
    for (const auto& row : rows->as_array()) {
      const auto* id = row.as_object().if_contains("id");
      if (id && id->is_string() && id->as_string().starts_with("list:")) ++list_rows;
    }
    return list_rows;
  }
};

HomeListsFixture& home_fixture() {
  static HomeListsFixture f;
  return f;
}

void BM_ListRowsHome(benchmark::State& state) {
  HomeListsFixture& f = home_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int rows = f.home(state);  // fills the caches
  for (auto _ : state) {
    rows = f.home(state);
    if (rows < 0) return;
  }
  state.counters["list_rows"] = rows;
}
BENCHMARK(BM_ListRowsHome)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_ListRowsHomeAfterLibraryChange(benchmark::State& state) {
  HomeListsFixture& f = home_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t gen = f.lists->library_generation();
    f.bus.publish(vc::events::kLibraryChanged);
    while (f.lists->library_generation() == gen) std::this_thread::sleep_for(100us);
    state.ResumeTiming();
    rows = f.home(state);
    if (rows < 0) return;
  }
  state.counters["list_rows"] = rows;
}
BENCHMARK(BM_ListRowsHomeAfterLibraryChange)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

// The same after a library.changed that follows a real change: one list
// title renamed, so the shared cards of its library are made again and
// every list is matched again.
void BM_ListRowsHomeAfterATitleChange(benchmark::State& state) {
  HomeListsFixture& f = home_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  int rows = 0, turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t gen = f.lists->library_generation();
    if (auto st =
            f.q->exec(ctx, "UPDATE movies SET title = ? WHERE id = (SELECT MIN(id) FROM movies)",
                      fmt::format("Renamed {}", ++turn));
        !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    f.bus.publish(vc::events::kLibraryChanged);
    while (f.lists->library_generation() == gen) std::this_thread::sleep_for(100us);
    state.ResumeTiming();
    rows = f.home(state);
    if (rows < 0) return;
  }
  state.counters["list_rows"] = rows;
}
BENCHMARK(BM_ListRowsHomeAfterATitleChange)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_HomeWithoutListRows(benchmark::State& state) {
  HomeListsFixture& f = home_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state)
    if (f.home(state, "/api/home") < 0) return;
}
BENCHMARK(BM_HomeWithoutListRows)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

struct PassFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::tmdb::FakeTmdb fake;
  std::unique_ptr<vc::tmdb::Client> tmdb;
  std::unique_ptr<vc::lists::Service> lists;
  std::string error;

  // limited: with the client's own request limit; else one no pass reaches.
  explicit PassFixture(bool limited) {
    std::shared_ptr<vc::httpx::TokenBucket> bucket;
    if (!limited) bucket = std::make_shared<vc::httpx::TokenBucket>(1e6, 1000000);
    tmdb = vc::tmdb::Client::new_with(
        {.key = "k", .base_url = fake.base_url(), .limiter = std::move(bucket)});
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    auto st = [&]() -> vc::Status {
      pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
      TRY(vc::db::migrate(ctx, *pool));
      q = std::make_unique<vc::db::Queries>(*pool);
      (void)TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
      lists = std::make_unique<vc::lists::Service>(
          *q, vc::lists::ServiceOptions{.tmdb = tmdb.get(), .log = vc::log::Logger(nullptr)});
      for (int l = 0; l < 20; ++l)
        TRY(q->exec(ctx,
                    "INSERT INTO media_lists (screen, name, source_kind, params, media_type, "
                    "entry_limit) VALUES ('home', ?, 'tmdb', ?, 'all', 250)",
                    fmt::format("Chart {}", l),
                    l % 2 ? R"({"chart":"trending-day"})" : R"({"chart":"list","ref":"1"})"));
      return vc::ok();
    }();
    if (!st) error = st.error().message();
  }

  // Every list due and shown a moment ago.
  vc::Status make_due(const vc::Context& ctx) {
    return q->exec(ctx,
                   "UPDATE media_lists SET next_fetch_at = '2000-01-01T00:00:00.000Z', "
                   "wanted_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
  }
};

void pass20(benchmark::State& state, PassFixture& f) {
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  int fetched = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = f.make_due(ctx); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    auto n = f.lists->run_once(ctx);
    if (!n || *n != 20) {
      state.SkipWithError(n ? fmt::format("{} lists fetched", *n).c_str()
                            : n.error().message().c_str());
      return;
    }
    fetched = *n;
  }
  state.counters["lists"] = fetched;
}

void BM_ListStorePass20(benchmark::State& state) {
  static PassFixture f(true);
  pass20(state, f);
}
BENCHMARK(BM_ListStorePass20)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(10));

void BM_ListStorePass20Unlimited(benchmark::State& state) {
  static PassFixture f(false);
  pass20(state, f);
}
BENCHMARK(BM_ListStorePass20Unlimited)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(10));

}  // namespace

// Find matches runs' own work beside the model and TMDB: cutting 10,000
// unmatched files in 500 folders into groups, the whole estimate over them
// from the database (100 ms), and the model's input for a group of 60
// files with 5 offers of a 30 × 20 show (its size is the "bytes" counter;
// the goals are 10 ms and 64 KB), the view of a run with 500
// proposals (20 ms through the route), a run's own cost per group of 60 files with the model
// answering at once and TMDB a fake on 127.0.0.1 (the "per_group" counter
// in wall time, as the run works on its own task; 50 ms), and applying 100
// ready one-file proposals (5 s).
//
//   build/bench/vc_bench --benchmark_filter=BM_FindMatches
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "base/json.h"
#include "bench_server.h"
#include "crypto/crypto.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "parser/parser.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/fake_tmdb.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;

// Ids are folder * 100 + n, so they stay distinct while n is below 100; the callers go up to 60.
// Folder 3 with n 7 gives id 307 and the path "/tv/Show 003/Season 01/Show 003 S01E07.mkv".
vc::db::MediaFile episode_file(int folder, int n) {
  const std::string rel =
      fmt::format("Show {:03}/Season 01/Show {:03} S01E{:02}.mkv", folder, folder, n);
  vc::db::MediaFile f;
  f.id = folder * 100 + n;
  f.path = "/tv/" + rel;
  // The parser gets the path below the library root, without "/tv/", so the root's name can't
  // enter the parsed title.
  f.parsed = vc::json::encode(vc::parser::parse_episode(rel));
  f.added_at = "2026-01-01T00:00:00.000Z";
  return f;
}

void BM_FindMatchesGroups(benchmark::State& state) {
  std::vector<vc::db::MediaFile> files;
  // 500 folders of 20 files make the 10,000 files. They are built once, before the loop, so
  // parsing the names is not part of the measured time.
  for (int folder = 0; folder < 500; ++folder)
    for (int n = 1; n <= 20; ++n) files.push_back(episode_file(folder, n));
  const std::vector<std::string> roots = {"/tv"};
  for (auto _ : state) {
    auto groups = vc::matching::group_files(roots, files, "tv");
    // Keeps the result in use, so the compiler can't drop the call whose time is wanted.
    benchmark::DoNotOptimize(groups);
  }
}
BENCHMARK(BM_FindMatchesGroups)->Unit(benchmark::kMillisecond);

// Ready on a priced key; asks nothing.
class ReadyGateway final : public vc::ai::Gateway {
 public:
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    return vc::ai::Key{.whose = "server",
                       .provider = "anthropic",
                       .price = vc::ai::Price{.input_per_million = 3, .output_per_million = 15}};
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request&) override {
    // An estimate that came to ask the model would get this failure and not an invented reply.
    return vc::fail(vc::ai::failure(vc::ai::kReasonOff));
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }
};

void BM_FindMatchesEstimate(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx;
  auto pool = vc::db::open_busy(dir.file("bench.db"), 5s);
  // The order of the test matters: migrate dereferences the pool, so it may run only once opening
  // has succeeded. SkipWithError merely marks the benchmark as failed and does not leave the
  // function, hence the return beside it here and below.
  if (!pool || !vc::db::migrate(ctx, **pool)) return state.SkipWithError("no database");
  vc::db::Queries q(**pool);
  auto lib = q.create_library(ctx, "tv", "/tv", "/tv");
  if (!lib) return state.SkipWithError("no library");
  // One transaction holds the 10,000 inserts, which spares a commit per row. A failing TRY leaves
  // the lambda early, and the error reaches st, which is tested before anything is measured.
  auto st = q.transaction(ctx, [&](const vc::db::Queries& t) -> vc::Status {
    for (int folder = 0; folder < 500; ++folder)
      for (int n = 1; n <= 20; ++n) {
        const vc::db::MediaFile f = episode_file(folder, n);
        vc::db::UpsertMediaFileParams p;
        p.library_id = lib->id;
        p.path = f.path;
        p.size = 100;
        p.mtime = "2026-01-01T00:00:00.000Z";
        p.last_seen_at = p.mtime;
        p.added_at = p.mtime;
        p.parsed = f.parsed;
        const auto row = TRY(t.upsert_media_file(ctx, p));
        // The upsert's parameters carry no match status here, so a second statement sets it. The
        // estimate below asks for the scope "unmatched" and depends on it.
        TRY(t.exec(ctx, "UPDATE media_files SET match_status = 'unmatched' WHERE id = ?", row.id));
      }
    return vc::ok();
  });
  if (!st) return state.SkipWithError(st.error().message().c_str());
  vc::CancelSource root{vc::Context::background()};
  // The service gets a bare pointer to the pool and a context from root. Locals are destroyed in
  // reverse order, so declaring it after dir, pool, q and root makes it go first.
  auto svc = vc::matching::Service::New(
      root.context(),
      {.pool = pool->get(), .queries = q, .gateway = std::make_shared<ReadyGateway>()});
  int64_t groups = 0;
  for (auto _ : state) {
    auto e = svc->estimate_run(ctx, lib->id, "unmatched", {}, {.id = 1, .admin = true});
    if (!e) return state.SkipWithError(e.error().message().c_str());
    groups = e->groups;
  }
  // A plain counter, with no rate flag: it shows the group count of the last pass, not a number
  // per second.
  state.counters["groups"] = static_cast<double>(groups);
}
BENCHMARK(BM_FindMatchesEstimate)->Unit(benchmark::kMillisecond);

// A finished run of the library with 500 proposals of 60 files each.
vc::Result<int64_t> run_of_500(const vc::Context& ctx, const vc::db::Queries& q,
                               int64_t library_id) {
  // The row's totals are written by hand and must agree with the loop below: 500 proposals of 60
  // files make 30,000 files.
  auto run = TRY(q.insert_match_run(ctx, {.library_id = library_id,
                                          .scope = "unmatched",
                                          .started_at = "2026-01-01T00:00:00.000Z",
                                          .user_name = "admin",
                                          .files = 30000,
                                          .group_count = 500}));
  TRY(q.transaction(ctx, [&](const vc::db::Queries& t) -> vc::Status {
    // The insert above takes no state, so it is set here. Being in the same transaction as the
    // proposals, the finished state is committed together with them.
    TRY(t.exec(ctx, "UPDATE match_runs SET state = 'done' WHERE id = ?", run.id));
    for (int i = 0; i < 500; ++i) {
      // The verdicts take turns by i % 3: 0 is "ready", 1 is "look", 2 is "unsure". Over i = 0 to
      // 499 that makes 167, 167 and 166 proposals. The reason of 300 characters gives the body a
      // realistic bulk to store, read and send.
      vc::matching::ProposalBody body{
          .kind = "season",
          .headline = fmt::format("Line up Season {} with TMDB's season {}", i, i),
          .folder = fmt::format("Show {:03}/Season 01/", i),
          .from = {.kind = "unmatched", .words = "Unmatched"},
          .from_note = "60 files, E01 to E60, added 14 November",
          .to = vc::matching::Target{.kind = "season", .words = "Show, Season 1", .tmdb_id = 9000},
          .reason = std::string(300, 'r'),
          .verdict = i % 3 == 0   ? "ready"
                     : i % 3 == 1 ? "look"
                                  : "unsure",
          .tmdb_id = 9000};
      for (int f = 0; f < 60; ++f) {
        // Proposal i takes the ids from i * 60 to i * 60 + 59, so no two proposals share a file: i
        // = 2 has 120 to 179. The same id, as text, is the key in the map of earlier states, so
        // both hold 60 entries.
        body.file_ids.push_back(i * 60 + f);
        body.was[std::to_string(i * 60 + f)] = "unmatched|";
      }
      for (const char* c : {"candidate", "free", "title", "date", "length", "count"})
        body.checks.push_back({.check = c, .result = "pass", .words = "Titles agree · 60 of 60"});
      // The position and the verdict are passed beside the encoded body, which holds the verdict
      // too. Taking the argument from body.verdict keeps the two copies equal.
      TRY(t.insert_match_proposal(ctx, run.id, i, body.verdict, vc::json::encode(body)));
    }
    return vc::ok();
  }));
  return run.id;
}

void BM_FindMatchesRunView(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx;
  auto pool = vc::db::open_busy(dir.file("bench.db"), 5s);
  if (!pool || !vc::db::migrate(ctx, **pool)) return state.SkipWithError("no database");
  vc::db::Queries q(**pool);
  auto lib = q.create_library(ctx, "tv", "/tv", "/tv");
  if (!lib) return state.SkipWithError("no library");
  auto run = run_of_500(ctx, q, lib->id);
  if (!run) return state.SkipWithError(run.error().message().c_str());
  vc::CancelSource root{vc::Context::background()};
  // Reading a stored run is the sole use of this service, so it is built from the pool and the
  // queries, with no gateway, matcher or settings.
  auto svc = vc::matching::Service::New(root.context(), {.pool = pool->get(), .queries = q});
  for (auto _ : state) {
    auto v = svc->run_by_id(ctx, *run);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindMatchesRunView)->Unit(benchmark::kMillisecond);

// The same run through GET /api/libraries/{id}/find-matches for a signed-in
// admin: the whole frame, the view and its JSON.
void BM_FindMatchesRoute(benchmark::State& state) {
  // This replaces the default logger of the whole process and is not undone at the end, so
  // benchmarks that run later in the same process get it too.
  vc::log::set_default(vc::log::Logger(nullptr));
  vc::bench::BenchServer bench;
  const vc::Context ctx;
  vc::db::Queries& q = bench.server.queries();
  auto lib = q.create_library(ctx, "tv", "/tv", "/tv");
  auto admin = q.create_user(ctx, "admin", "x", true);
  if (!lib || !admin) return state.SkipWithError("no library");
  if (auto run = run_of_500(ctx, q, lib->id); !run)
    return state.SkipWithError(run.error().message().c_str());
  const std::string token = std::string(64, 'a');
  vc::db::CreateSessionParams p;
  // The session row stores the SHA-256 of the token, while the requests below carry the token
  // itself. Both must come from the same string, or the sign-in finds no session and the loop
  // stops at the status test.
  p.token_hash = vc::crypto::sha256_hex(token);
  p.public_id = "0000000000000001";
  p.user_id = admin->id;
  p.kind = "device";
  // Counted from the current time, 24 h * 30 = 720 hours ahead, so the session is valid whenever
  // the benchmark is run.
  p.expires_at = vc::db::format_time(vc::Time::now().add(24h * 30));
  p.last_ip = "127.0.0.1";
  if (!q.create_session(ctx, p)) return state.SkipWithError("no session");
  vc::CancelSource root{vc::Context::background()};
  auto svc =
      vc::matching::Service::New(root.context(), {.pool = &bench.server.pool(), .queries = q});
  auto auth =
      std::make_shared<vc::auth::Service>(q, vc::system_clock(), vc::auth::ServiceOptions{});
  vc::api::Deps d = bench.set();
  // One auth service is shared by the dependencies and the sign-in wrapper, so both work on the
  // same object.
  d.auth_service = auth;
  d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
  // A bare pointer: svc keeps the ownership and has to outlive the frame. It does, as it is
  // declared before the frame and so destroyed after it.
  d.matching = svc.get();
  vc::api::Frame frame = vc::api::New(std::move(d));
  auto h = frame.router->handler();
  const std::string target = fmt::format("/api/libraries/{}/find-matches", lib->id);
  size_t bytes = 0;
  for (auto _ : state) {
    // The request is built inside the loop, so its small cost is part of the measured time.
    vc::api::testing::TestRequest r{.target = target};
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto sent = vc::api::testing::run(h, r);
    // An error page would be answered faster than the view and pass for a good result, so any
    // status but 200 ends the benchmark with the body as its message.
    if (sent.status != 200)
      return state.SkipWithError(fmt::format("status {}: {}", sent.status, sent.body).c_str());
    bytes = sent.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Wall time, not this thread's CPU time, is reported, so time spent waiting counts as well.
BENCHMARK(BM_FindMatchesRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMatchesInput(benchmark::State& state) {
  // The evidence and the group describe the same 60 names side by side. Each duration is 44 *
  // 60000 = 2,640,000 ms, which is the 44 minutes that the offered episodes below have as their
  // runtime.
  vc::matching::Evidence ev;
  vc::matching::Group group{.folder = "Show 001/Season 01/"};
  for (int n = 1; n <= 60; ++n) {
    group.files.push_back(episode_file(1, n));
    ev.files.push_back(
        {.id = n,
         .relative_path = fmt::format("Show 001/Season 01/Show 001 S01E{:02}.mkv", n),
         .duration_ms = 44 * 60000,
         .parsed = {.title = "Show 001", .season = 1, .episodes = {n}}});
  }
  std::vector<vc::matching::Offer> offers;
  // 5 offers of 30 seasons with 20 episodes come to 3,000 episodes, under the ids 9000 to 9004.
  // This is the bulk that decides the size of the input.
  for (int o = 0; o < 5; ++o) {
    vc::matching::Offer offer{.tmdb_id = 9000 + o, .title = fmt::format("Long Show {}", o)};
    for (int s = 1; s <= 30; ++s) {
      vc::tmdb::Season season{.season_number = s, .name = fmt::format("Season {}", s)};
      for (int e = 1; e <= 20; ++e)
        season.episodes.push_back({.episode_number = e,
                                   .season_number = s,
                                   .name = fmt::format("Episode {} of season {}", e, s),
                                   .air_date = "2001-01-01",
                                   .runtime = 44});
      offer.seasons.push_back(std::move(season));
    }
    offers.push_back(std::move(offer));
  }
  const vc::db::Library lib{.type = "tv"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = vc::matching::proposal_input({}, offers, lib, group, ev);
    // A failure does not stop this benchmark; it shows up as a "bytes" counter of 0.
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FindMatchesInput)->Unit(benchmark::kMillisecond);

// Proposes the show every time, each file of the group on an episode of
// its first season in turn; answers at once.
class ProposingGateway final : public vc::ai::Gateway {
 public:
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    // Unlike ReadyGateway's key, this one carries no price.
    return vc::ai::Key{.whose = "server", .provider = "anthropic"};
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request& r) override {
    // The reply is made from the service's own input, which therefore must be a JSON object with a
    // "files" array whose entries have a "fileId". A missing member makes at() throw. Echoing the
    // ids back keeps the answer about the files that were asked about.
    auto in = vc::json::parse(r.input);
    if (!in) return vc::fail(std::move(in).error());
    boost::json::array files;
    // Starts at 0 for each request. n++ % 13 + 1 gives episodes 1 to 13 and then 1 again: the 13th
    // file gets 13, the 14th gets 1. In a group of 60, episodes 1 to 8 are proposed for five files
    // and 9 to 13 for four.
    int64_t n = 0;
    for (const auto& f : in->as_object().at("files").as_array())
      files.push_back(boost::json::object{{"fileId", f.as_object().at("fileId")},
                                          {"season", 1},
                                          {"episodes", boost::json::array{n++ % 13 + 1}}});
    // The form is JSON text, not an object. Its tmdbId must stay the id that RunWorld::open() puts
    // into the fake search result, 5200.
    return vc::ai::Reply{.form = vc::json::serialize(boost::json::object{{"evidence", "Seen."},
                                                                         {"answer", "propose"},
                                                                         {"tmdbId", 5200},
                                                                         {"files", files},
                                                                         {"searchFor", ""},
                                                                         {"reason", "Fits."}}),
                         .stop = std::string(vc::ai::kStopEnd),
                         .usage = {.input_tokens = 100, .output_tokens = 10},
                         .key = {.whose = "server", .provider = "anthropic"}};
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }
};

// A migrated database with a TV library, the matcher on the fake TMDB and
// the service on the proposing gateway.
struct RunWorld {
  // The order of the members matters, as they are destroyed from the last to the first: the
  // service goes before the matcher, the stores, the client and the pool it was built on, and the
  // folder with the database file goes last.
  vc::testing::TempDir dir;
  vc::Context ctx;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::tmdb::FakeTmdb tmdb;
  std::unique_ptr<vc::tmdb::Client> client;
  vc::events::Bus bus;
  // Optional, because it needs the queries, which exist only once open() has made them; the same
  // holds for the settings below.
  std::optional<vc::watchstate::Service> watch;
  std::optional<vc::settings::Store> settings;
  std::unique_ptr<vc::metadata::Matcher> matcher;
  vc::CancelSource root{vc::Context::background()};
  std::shared_ptr<vc::matching::Service> svc;
  vc::db::Library lib;
  // The id is a placeholder until open() has created the user and filled in the real one.
  vc::auth::User admin{.id = 0, .name = "admin", .is_admin = true};

  // Call it once and check the result before using the rest: files() dereferences q and needs
  // lib.id. The steps build on each other, from the pool over the queries to the client, the
  // matcher and the service, and the first failure leaves the later members unset.
  vc::Status open() {
    pool = TRY(vc::db::open_busy(dir.file("bench.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    lib = TRY(q->create_library(ctx, "tv", "/tv", "/tv"));
    admin.id = TRY(q->create_user(ctx, "admin", "x", true)).id;
    // The canned result answers the search for the title that the benchmarks' file names begin
    // with.
    tmdb.set_for_query("/search/tv", "Split Harbour",
                       R"({"page":1,"total_pages":1,"total_results":1,"results":[{"id":5200,)"
                       R"("name":"Split Harbour","original_name":"Split Harbour",)"
                       R"("first_air_date":"2010-02-01","overview":"A harbour town.",)"
                       R"("origin_country":["GB"],"popularity":10,"vote_average":7}]})");
    vc::tmdb::Client::Options o;
    o.key = "k";
    o.base_url = tmdb.base_url();
    // A bucket this large keeps the client's own rate limit from adding waits to the measured
    // time.
    o.limiter = std::make_shared<vc::httpx::TokenBucket>(100000, 100000);
    client = vc::tmdb::Client::new_with(std::move(o));
    watch.emplace(*q);
    settings.emplace(*q, nullptr, vc::log::default_logger());
    vc::metadata::MatcherOptions mo;
    // An hour is far longer than a benchmark pass, so what the matcher puts off at start-up stays
    // out of the measurement.
    mo.startup_delay = 1h;
    mo.watch = &*watch;
    matcher = std::make_unique<vc::metadata::Matcher>(*q, client.get(), bus,
                                                      vc::log::default_logger(), mo);
    // The service receives the addresses of members of this struct, so a RunWorld must stay where
    // it was built; the benchmarks hold it as a local or behind a unique_ptr.
    svc = vc::matching::Service::New(root.context(),
                                     {.pool = pool.get(),
                                      .queries = *q,
                                      .matcher = matcher.get(),
                                      .watch = &*watch,
                                      .settings = &*settings,
                                      .bus = &bus,
                                      .gateway = std::make_shared<ProposingGateway>()});
    // The link goes both ways: the service needs the matcher to be built, so the matcher learns of
    // the service only afterwards.
    matcher->set_changes(svc);
    return vc::ok();
  }
  // Unmatched files of 30 minutes at these paths below the library.
  vc::Result<std::vector<int64_t>> files(const std::vector<std::string>& rels) {
    // The ids come back in the order of the paths. BM_FindMatchesApplyReady relies on that when it
    // pairs the i-th id with the i-th folder and episode.
    std::vector<int64_t> ids;
    TRY(q->transaction(ctx, [&](const vc::db::Queries& t) -> vc::Status {
      for (const auto& rel : rels) {
        vc::db::UpsertMediaFileParams p;
        p.library_id = lib.id;
        p.path = "/tv/" + rel;
        p.size = 100;
        p.mtime = "2012-01-01T00:00:00.000Z";
        p.last_seen_at = p.mtime;
        p.added_at = p.mtime;
        p.parsed = vc::json::encode(vc::parser::parse_episode(rel));
        const auto row = TRY(t.upsert_media_file(ctx, p));
        // Status and length are not among the parameters filled in above, so they are set here;
        // 1,800,000 ms are the 30 minutes.
        TRY(t.exec(ctx,
                   "UPDATE media_files SET match_status = 'unmatched', duration_ms = 1800000 "
                   "WHERE id = ?",
                   row.id));
        ids.push_back(row.id);
      }
      return vc::ok();
    }));
    return ids;
  }
  // The run works on its own task and uses the members, so it is cancelled and waited for before
  // any of them is destroyed. Cancelling comes first, or the wait would last until the run had
  // finished its work. The service is null when open() failed early.
  ~RunWorld() {
    root.cancel();
    if (svc) svc->wait();
  }
};

void BM_FindMatchesRunPerGroup(benchmark::State& state) {
  RunWorld w;
  if (auto st = w.open(); !st) return state.SkipWithError(st.error().message().c_str());
  std::vector<std::string> rels;
  // The 600 files share one folder; at 60 files a group that makes 10 groups. Nothing here applies
  // the proposals, so the passes can start from the same files.
  for (int n = 1; n <= 600; ++n)
    rels.push_back(fmt::format("Split Harbour/Season 1/Split Harbour S01E{:03}.mkv", n));
  if (auto ids = w.files(rels); !ids) return state.SkipWithError(ids.error().message().c_str());
  int64_t groups = 0;
  for (auto _ : state) {
    auto r = w.svc->start_run(w.ctx, w.lib.id, "unmatched", {}, w.admin,
                              {.id = w.admin.id, .admin = true});
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // start_run only sets the run going. Without this wait the loop would measure the start alone
    // and read the row below too early.
    w.svc->wait();
    auto row = w.q->get_match_run(w.ctx, r->id);
    // The outcome is read from the stored row, because a run that started well can still end in
    // another state.
    if (!row || row->state != "done") return state.SkipWithError("the run did not finish");
    groups = row->groups_done;
  }
  state.counters["groups"] = static_cast<double>(groups);
  // The rate flag multiplies the groups of one pass by the passes and divides by the time; kInvert
  // turns that into seconds per group. With 10 groups, 4 passes and 2 s in all: 10 * 4 / 2 = 20
  // groups a second, inverted 0.05 s, shown as 50 ms.
  state.counters["per_group"] = benchmark::Counter(
      static_cast<double>(groups),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
// The rate behind "per_group" uses the same clock as the benchmark. With CPU time of this thread,
// which mostly waits, the work of the run's task would be missing.
BENCHMARK(BM_FindMatchesRunPerGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindMatchesApplyReady(benchmark::State& state) {
  int64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass on a fresh database: applying is what changes it.
    auto w = std::make_unique<RunWorld>();
    if (auto st = w->open(); !st) return state.SkipWithError(st.error().message().c_str());
    std::vector<std::string> rels;
    // One file per folder, with the episodes going round from 1 to 13: folder 012 has E13 and
    // folder 013 has E01 again. Several files therefore share an episode, eight for each of 1 to 9
    // and seven for each of 10 to 13.
    for (int i = 0; i < 100; ++i)
      rels.push_back(
          fmt::format("Split Harbour/Disc {:03}/Split Harbour S01E{:02}.mkv", i, i % 13 + 1));
    auto ids = w->files(rels);
    if (!ids) return state.SkipWithError(ids.error().message().c_str());
    auto run = w->q->insert_match_run(w->ctx, {.library_id = w->lib.id,
                                               .scope = "unmatched",
                                               .started_at = "2026-01-01T00:00:00.000Z",
                                               .user_name = "admin",
                                               .files = 100,
                                               .group_count = 100});
    if (!run) return state.SkipWithError(run.error().message().c_str());
    // The run is written as finished and its proposals are inserted by hand, so the model is not
    // asked and applying is measured alone.
    if (!w->q->exec(w->ctx, "UPDATE match_runs SET state = 'done' WHERE id = ?", run->id))
      return state.SkipWithError("no run");
    for (int i = 0; i < 100; ++i) {
      const int64_t id = (*ids)[i];
      // The placed episode uses the same i % 13 + 1 as the file's name, so the proposal fits what
      // the parser read from it. The id appears three times, in file_ids, placed and was, and must
      // be the same in all three.
      vc::matching::ProposalBody body{
          .kind = "episodes",
          .headline = "Match the file to Split Harbour, each by its own numbers",
          .folder = fmt::format("Split Harbour/Disc {:03}/", i),
          .file_ids = {id},
          .from = {.kind = "unmatched", .words = "Unmatched"},
          .to =
              vc::matching::Target{
                  .kind = "episodes", .words = "Split Harbour, Season 1", .tmdb_id = 5200},
          .reason = "Fits.",
          .verdict = "ready",
          .tmdb_id = 5200,
          .placed = {{.file_id = id, .season = 1, .episodes = {i % 13 + 1}}},
          .was = {{std::to_string(id), "unmatched|"}}};
      if (!w->q->insert_match_proposal(w->ctx, run->id, i, "ready", vc::json::encode(body)))
        return state.SkipWithError("no proposal");
    }
    // The admin is given twice: inside the context as the signed-in person, and as an argument to
    // apply_ready.
    const vc::Context signed_in = vc::auth::with_sign_in(w->ctx, w->admin, "token");
    state.ResumeTiming();
    auto got = w->svc->apply_ready(signed_in, run->id, w->admin);
    // Stops the clock right after the call, so the checks and the teardown below are not counted.
    state.PauseTiming();
    if (!got) return state.SkipWithError(got.error().message().c_str());
    applied = got->files;
    // A call that succeeds as a whole can still list files that failed. Such a pass did less work
    // than it should, so its time is not reported.
    if (!got->failed.empty()) return state.SkipWithError(got->failed.front().c_str());
    // Destroyed while the clock is stopped: the destructor's wait and the removal of the database
    // are not part of applying.
    w.reset();
    // The clock must be running again when the loop comes round, as the next pass starts by
    // pausing it.
    state.ResumeTiming();
  }
  state.counters["files"] = static_cast<double>(applied);
}
// The number of passes is set here and not chosen by the library from the measured time, which
// would leave out the long paused setup of each pass.
BENCHMARK(BM_FindMatchesApplyReady)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

}  // namespace

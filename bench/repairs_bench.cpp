// Repairs at scale on a file database, against a fake TMDB with the
// client's limiter opened. Targets: rematching a 500-file show (with five
// people's state on 100 of its episodes) at most 2 s; applying a season
// line-up to 2,000 files at most 3 s once the show is cached; a repeated
// season suggestion within the caches' ten minutes makes no TMDB request
// (its "requests" counter); merging a movie library of 10,000 titles into
// another of 10,000 (2,000 in both, five people's state on each copy) at
// most 5 s, its plan the same; removing a 20,000-file folder at most 3 s;
// 50 watch-report writers beside a merge all succeed (BM_RepairsMergeWriters'
// failures and max_wait_ms).
//
//   build/bench/vc_bench --benchmark_filter=BM_Repairs
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/fake_server.h"
#include "library/folder_moves.h"
#include "metadata/matcher.h"
#include "must.h"
#include "parser/guess.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;
using vc::bench::must;

// Given to the matcher's logger, so its messages cost no output during the timed calls.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Serves three made-up shows from replies prepared in the constructor. 9000 and 9200 have the same
// layout of 10 seasons, so files matched to one find the same season and episode numbers in the
// other. 9300 has 20 seasons, 2,000 episodes, enough for the longest run of files used here.
class FakeShows {
 public:
  FakeShows() {
    show(9000, "Long Haul", 10);
    show(9200, "Long Haul Again", 10);
    show(9300, "Long Run", 20);
    // A search by title finds nothing, so the benchmarks name their shows by id.
    server_.route("GET", "/3/search/tv",
                  vc::httpx::FakeReply{.body = R"({"page":1,"results":[]})"});
  }
  std::string base_url() const { return server_.url("/3"); }
  // Counts from the server's start, so a caller that wants the requests of one stretch takes the
  // difference of two readings.
  size_t requests() const { return server_.request_count(); }

 private:
  // Seasons of 100 episodes each.
  void show(int id, std::string_view name, int seasons) {
    // Collects one entry per season while the loop registers the season replies. The show's own
    // reply needs the whole list, so it is registered after the loop.
    std::string summaries;
    for (int s = 1; s <= seasons; ++s) {
      summaries += fmt::format(
          R"({}{{"id":{},"season_number":{},"name":"Season {}","air_date":"{}-01-01","episode_count":100}})",
          s > 1 ? "," : "", id * 100 + s, s, s, 2000 + s);
      std::string eps;
      // Ids are built from the show, season and episode: show 9000, season 2, episode 7 gives
      // 900002007. They stay distinct while a show has fewer than 100 seasons and a season fewer
      // than 1,000 episodes. The arithmetic is in int, so a show id above 21473 could overflow it.
      for (int e = 1; e <= 100; ++e)
        eps += fmt::format(
            R"({}{{"id":{},"episode_number":{},"season_number":{},"name":"Part {}","air_date":"{}-02-01"}})",
            e > 1 ? "," : "", id * 100000 + s * 1000 + e, e, s, e, 2000 + s);
      server_.route("GET", fmt::format("/3/tv/{}/season/{}", id, s),
                    vc::httpx::FakeReply{
                        .body = fmt::format(
                            R"({{"id":{},"season_number":{},"name":"Season {}","episodes":[{}]}})",
                            id * 100 + s, s, s, eps)});
    }
    server_.route(
        "GET", fmt::format("/3/tv/{}", id),
        vc::httpx::FakeReply{
            .body = fmt::format(
                R"({{"id":{},"name":"{}","first_air_date":"2001-01-01","status":"Ended","seasons":[{}]}})",
                id, name, summaries)});
  }

  vc::httpx::FakeServer server_;
};

// A new database with one TV library, and a matcher that talks to the fake server. The matcher is
// given the addresses or references of q, client, bus and watch, so it is declared after them and
// goes first on destruction. dir comes first so that the database file outlives the pool.
struct Rig {
  vc::testing::TempDir dir;
  vc::Context ctx;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  FakeShows fake;
  std::unique_ptr<vc::tmdb::Client> client;
  vc::events::Bus bus;
  std::unique_ptr<vc::watchstate::Service> watch;
  std::unique_ptr<vc::metadata::Matcher> m;
  vc::db::Library lib;

  explicit Rig(benchmark::State& state) {
    pool = must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    // The tables must exist before the library can be created below.
    if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
    q = std::make_unique<vc::db::Queries>(*pool);
    lib = must(q->create_library(ctx, "tv", "Shows", "/tv"), "create the library");
    vc::tmdb::Client::Options o;
    o.key = "bench";
    o.base_url = fake.base_url();
    // A bucket this wide keeps the client from waiting for tokens, which would otherwise be timed
    // as matching work.
    o.limiter = std::make_shared<vc::httpx::TokenBucket>(100000, 1000);
    client = vc::tmdb::Client::new_with(std::move(o));
    watch = std::make_unique<vc::watchstate::Service>(*q);
    vc::metadata::MatcherOptions mo;
    // The matcher gets a plain pointer here. The Rig keeps the ownership.
    mo.watch = watch.get();
    m = std::make_unique<vc::metadata::Matcher>(*q, client.get(), bus,
                                                vc::log::Logger(std::make_shared<Quiet>()), mo);
  }

  // Files S01E01 on, numbered on past the end of every season of 100.
  std::vector<vc::db::MediaFile> files(int n, bool run_on) {
    // One transaction for the whole batch means one commit instead of n.
    auto st = q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int i = 0; i < n; ++i) {
        vc::db::UpsertMediaFileParams p;
        p.library_id = lib.id;
        p.path = fmt::format("/tv/Long Haul/file{:05}.mkv", i);
        p.size = 1;
        p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
        vc::parser::Guess g{.kind = vc::parser::Kind::Episode, .title = "Long Haul"};
        // For i = 250, run_on gives season 1 episode 251, and otherwise it is season 3 episode 51.
        // The path holds just the running number, so season and episode come from this guess
        // alone.
        g.season = run_on ? 1 : 1 + i / 100;
        g.episodes = {run_on ? i + 1 : 1 + i % 100};
        p.parsed = vc::json::encode(g);
        TRY(tx.upsert_media_file(ctx, p));
      }
      return vc::ok();
    });
    must(std::move(st), "write the files");
    // Read back from the database, so the callers pass on stored rows with their ids. The library
    // was empty before, so these are the n files just written.
    return must(q->list_pending_matches(ctx, lib.id), "list the pending files");
  }
};

// A rematch changes the database, so each iteration builds its own Rig with the clock stopped.
void BM_RepairsRematchShow(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(state);
    auto files = rig.files(500, false);
    // The 500 files fill seasons 1 to 5 of show 9000. The check on matched makes sure that the
    // rematch really has 500 files to move.
    auto [grouped, gst] = rig.m->apply_group(rig.ctx, files, 9000, false, rig.lib);
    if (!gst || grouped.matched != 500) state.SkipWithError("group");
    // Read after the grouping, which is what creates this show's row.
    const auto old = must(rig.q->get_show_by_tmdb(rig.ctx, rig.lib.id, 9000), "read the show");
    const auto eps = must(
        rig.q->query_all<int64_t>(
            rig.ctx, "SELECT id FROM episodes WHERE show_id = ? ORDER BY id LIMIT 100", old.id),
        "list the episodes");
    // Five people with 100 episodes each make 500 marks. The check after the rematch expects
    // watched_kept to be 100, so it counts episodes and not marks.
    for (int u = 0; u < 5; ++u) {
      const auto user =
          must(rig.q->create_user(rig.ctx, fmt::format("p{}", u), "x", false), "create a person");
      for (int64_t e : eps)
        (void)rig.q->upsert_watch_state(rig.ctx, {user.id, "episode", e, std::nullopt, 1000, 0, 1});
    }
    state.ResumeTiming();
    auto [res, st] = rig.m->rematch_show(rig.ctx, 9200, false, rig.lib, old);
    state.PauseTiming();
    if (!st || res.moved != 500 || res.watched_kept != 100) state.SkipWithError("rematch");
    state.ResumeTiming();
  }
}
// The iteration count is fixed because each round needs a costly setup that the library would
// otherwise repeat to fill its minimum time. Real time is used because the CPU time of this thread
// would leave out its waits.
BENCHMARK(BM_RepairsRematchShow)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The files are numbered as season 1, episodes 1 to 2,000, while the show has 100 episodes a
// season. Counted straight through, file 101 belongs at season 2 episode 1 and file 2,000 at
// season 20 episode 100, the last one there is.
void BM_RepairsApplySeasons(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(state);
    auto files = rig.files(2000, true);
    const vc::metadata::SeasonRule rule{1, 1, 9300, 1, 1};
    (void)rig.m->preview_season(rig.ctx, files, rig.lib, rule);  // caches the show
    const std::vector<vc::metadata::SeasonApply> line_ups{{rule, files}};
    state.ResumeTiming();
    auto [res, st] = rig.m->apply_seasons(rig.ctx, line_ups, true, rig.lib);
    state.PauseTiming();
    // Anything under 2,000 means that some files found no episode, and the time would then be for
    // less work than the target names.
    if (!st || res.matched != 2000) state.SkipWithError("apply");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RepairsApplySeasons)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One Rig serves the whole loop, as the same suggestion is asked for again and again. The call
// before the loop fills the caches and is not timed.
void BM_RepairsSuggestAgain(benchmark::State& state) {
  Rig rig(state);
  auto files = rig.files(2000, true);
  (void)rig.m->suggest_seasons(rig.ctx, files, 9000, rig.lib);
  // Taken after the first suggestion, so its requests are left out and the counter shows just what
  // the repeats send.
  const size_t before = rig.fake.requests();
  for (auto _ : state) {
    auto got = rig.m->suggest_seasons(rig.ctx, files, 9000, rig.lib);
    // Each file claims season 1, so one suggestion is expected for the lot.
    if (!got || got->size() != 1) state.SkipWithError("suggest");
  }
  state.counters["requests"] = static_cast<double>(rig.fake.requests() - before);
}
BENCHMARK(BM_RepairsSuggestAgain)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two movie libraries of 10,000 titles with a file each, 2,000 titles in
// both, five people's state on both copies of each; the target has a
// second folder of 20,000 more files. A tenth of each in the smoke form.
const int kTitles = vc::bench::sized(10000, 1000);
// A fifth of the titles: 2,000 of 10,000, or 200 of 1,000 in the smoke form. The merge check and
// the choice of the writers' movies both depend on it.
const int kInBoth = kTitles / 5;
const int kExtraFiles = vc::bench::sized(20000, 2000);

// Built anew for each iteration, since a merge or a removal uses up the data it works on.
struct Libraries {
  vc::testing::TempDir dir;
  vc::Context ctx;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  int64_t target = 0, source = 0, source_folder = 0, extra_folder = 0;

  explicit Libraries(benchmark::State& state, int extra_files = 0) {
    pool = must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
    q = std::make_unique<vc::db::Queries>(*pool);
    target = must(q->create_library(ctx, "movie", "/t", "T"), "create the target").id;
    source = must(q->create_library(ctx, "movie", "/s", "S"), "create the source").id;
    // create_library hands back the library, but a merge is asked for by folder id, so the id of
    // the folder made with it is looked up.
    source_folder = must(
        q->query_one<int64_t>(ctx, "SELECT id FROM library_folders WHERE library_id = ?", source),
        "read the source's folder");
    extra_folder = must(q->create_library_folder(ctx, target, "/t2"), "add the target's folder").id;
    auto st = q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      // The people are created first because the marks below need their ids.
      std::vector<int64_t> users;
      for (int u = 0; u < 5; ++u)
        users.push_back(TRY(tx.create_user(ctx, fmt::format("p{}", u), "x", false)).id);
      // Adds one movie with one file, and a mark for each of the five people when marks is set.
      // Any failure is returned through TRY and ends the whole fill.
      auto title = [&](int64_t lib, int64_t tmdb, const std::string& path,
                       bool marks) -> vc::Status {
        vc::db::UpsertMovieParams m;
        m.library_id = lib;
        m.tmdb_id = tmdb;
        m.title = fmt::format("Movie {}", tmdb);
        const auto movie = TRY(tx.upsert_movie(ctx, m));
        vc::db::UpsertMediaFileParams p;
        p.library_id = lib;
        p.path = path;
        p.size = 1;
        p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
        const auto f = TRY(tx.upsert_media_file(ctx, p));
        // The file is written without a movie, so the link is made in a second step once both ids
        // are known.
        TRY(tx.exec(ctx, "UPDATE media_files SET movie_id = ? WHERE id = ?", movie.id, f.id));
        if (marks)
          for (int64_t u : users)
            TRY(tx.upsert_watch_state(ctx, {u, "movie", movie.id, std::nullopt, 1000, 0, 0}));
        return vc::ok();
      };
      // The TMDB id decides which titles are in both libraries. At full size i = 1999 gives id
      // 2000 on both sides, while i = 2000 gives 2001 in the target and 102000 in the source. The
      // extra files start at 200000, so the three ranges do not meet.
      for (int i = 0; i < kTitles; ++i) {
        TRY(title(target, i + 1, fmt::format("/t/M{}/m.mkv", i), i < kInBoth));
        TRY(title(source, i < kInBoth ? i + 1 : 100000 + i, fmt::format("/s/M{}/m.mkv", i),
                  i < kInBoth));
      }
      for (int i = 0; i < extra_files; ++i)
        TRY(title(target, 200000 + i, fmt::format("/t2/X{}/x.mkv", i), false));
      return vc::ok();
    });
    if (!st) state.SkipWithError("fill");
  }
};

// Argument 0 carries out the merge and argument 1 just plans it. Both must report the same
// in_both, so a plan that disagrees with the data is caught too.
void BM_RepairsMerge(benchmark::State& state) {
  const bool plan = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    Libraries libs(state);
    const int64_t ids[] = {libs.source_folder};
    state.ResumeTiming();
    auto done = plan ? vc::library::plan_move(libs.ctx, *libs.q, libs.target, ids)
                     : vc::library::move(libs.ctx, *libs.q, libs.target, ids);
    state.PauseTiming();
    if (!done || done->in_both != kInBoth) state.SkipWithError("merge");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RepairsMerge)
    ->ArgName("plan")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RepairsRemoveFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Libraries libs(state, kExtraFiles);
    state.ResumeTiming();
    auto done = vc::library::remove_folder(libs.ctx, *libs.q, libs.extra_folder);
    state.PauseTiming();
    // The target's first folder holds kTitles more files. An exact match shows that the removal
    // took the extra folder's files and no others.
    if (!done || done->files != kExtraFiles) state.SkipWithError("remove");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RepairsRemoveFolder)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 50 writers report progress on their own marks while a merge runs.
void BM_RepairsMergeWriters(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Libraries libs(state);
    const int64_t ids[] = {libs.source_folder};
    // True before the first writer starts, so no writer can leave its loop before the merge has
    // begun.
    std::atomic<bool> merging{true};
    std::atomic<int> failures{0};
    std::atomic<int64_t> max_wait_us{0};
    // Each writer's movie, read before the merge: a read beside the merge
    // can fail under load like any statement, and a writer thread has no
    // way to end the benchmark but to end the program.
    auto movies = libs.q->query_all<int64_t>(
        libs.ctx,
        "SELECT id FROM movies WHERE library_id = ? AND tmdb_id > ? ORDER BY tmdb_id LIMIT 50",
        libs.target, kInBoth);
    // The writers index this list up to 49, so a shorter one must end the benchmark before any
    // thread starts.
    if (!movies || movies->size() != 50) {
      state.SkipWithError(movies ? "the writers' movies are missing"
                                 : movies.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    std::vector<std::thread> writers;
    // w is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before those variables go out of
    // scope.
    for (int w = 0; w < 50; ++w)
      writers.emplace_back([&, w] {
        // Relies on the five people having ids 1 to 5, as the first users created in a new
        // database.
        const int64_t user = 1 + w % 5;
        const int64_t movie = (*movies)[static_cast<size_t>(w)];
        int64_t pos = 0;
        while (merging.load()) {
          const auto start = std::chrono::steady_clock::now();
          // The position moves on by 1,000 with each report, so a repeated write still changes the
          // row.
          auto st = libs.q->upsert_watch_state(
              libs.ctx, {user, "movie", movie, std::nullopt, pos += 1000, 0, 0});
          const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
          if (!st) ++failures;
          int64_t seen = max_wait_us.load();
          // Raises the shared maximum without a lock. If another thread gets in first, seen is
          // reloaded and compared again: with us = 900 and seen = 500, a rival's 1200 makes the
          // exchange fail and then ends the loop.
          while (us > seen && !max_wait_us.compare_exchange_weak(seen, us)) {
          }
        }
      });
    auto done = vc::library::move(libs.ctx, *libs.q, libs.target, ids);
    // Must come before the joins, as the writers run until they see it.
    merging = false;
    for (auto& t : writers) t.join();
    state.PauseTiming();
    // Checked after the joins, so a failed merge does not leave running threads behind.
    if (!done) state.SkipWithError("merge");
    // Read once the writers have ended, so both figures are final. Failed writes are reported as a
    // counter and do not skip the benchmark.
    state.counters["failures"] = failures.load();
    state.counters["max_wait_ms"] = static_cast<double>(max_wait_us.load()) / 1000.0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RepairsMergeWriters)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

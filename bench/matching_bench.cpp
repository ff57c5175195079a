// Find matches at scale: a group apply of 1,000 files with the change
// record installed as the matcher's change log (compare BM_HandApplyGroup),
// and a pass of the server's checks over the same library, then an
// unchanged second pass.
//
//   build/bench/vc_bench --benchmark_filter=Matching
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/fake_server.h"
#include "matching/service.h"
#include "metadata/matcher.h"
#include "must.h"
#include "parser/guess.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"

namespace {

using namespace std::chrono_literals;

// Refuses every level and ignores records, so neither the matcher nor the service writes log lines
// while being timed.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Show 9200: ten seasons of 100 half-hour episodes.
class FakeShow {
 public:
  FakeShow() {
    std::string seasons;
    // Seasons get ids 92001 to 92010 and first air in 2001 to 2010. The comma goes before each
    // entry but the first, which keeps the array valid JSON.
    for (int s = 1; s <= 10; ++s)
      seasons += fmt::format(
          R"({}{{"id":{},"season_number":{},"name":"Season {}","air_date":"{}-01-01","episode_count":100}})",
          s > 1 ? "," : "", 92000 + s, s, s, 2000 + s);
    server_.route(
        "GET", "/3/tv/9200",
        vc::httpx::FakeReply{
            .body = fmt::format(
                R"({{"id":9200,"name":"Long Watch","first_air_date":"2001-01-01","status":"Ended","seasons":[{}]}})",
                seasons)});
    // Each season's episode list has its own route, as the show's record carries only the counts.
    // Episode ids step by 1,000 per season, from 921001 for the first to 930100 for the last, so
    // 100 episodes never run into the next season's ids.
    for (int s = 1; s <= 10; ++s) {
      std::string eps;
      for (int e = 1; e <= 100; ++e)
        eps += fmt::format(
            R"({}{{"id":{},"episode_number":{},"season_number":{},"name":"Watch {}","air_date":"{}-02-01","runtime":30}})",
            e > 1 ? "," : "", 920000 + s * 1000 + e, e, s, e, 2000 + s);
      server_.route("GET", fmt::format("/3/tv/9200/season/{}", s),
                    vc::httpx::FakeReply{
                        .body = fmt::format(
                            R"({{"id":{},"season_number":{},"name":"Season {}","episodes":[{}]}})",
                            92000 + s, s, s, eps)});
    }
  }
  std::string base_url() const { return server_.url("/3"); }

 private:
  vc::httpx::FakeServer server_;
};

// Members are destroyed in reverse order, so the service and matcher go before the client, queries
// and pool they were built on, and the temporary folder goes last. Keep that order when adding a
// member.
struct Rig {
  vc::testing::TempDir dir;
  // The service runs under this source's context, which lets the destructor stop it. The database
  // calls use ctx, which isn't tied to it.
  vc::CancelSource root{vc::Context::background()};
  vc::Context ctx;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  FakeShow fake;
  std::unique_ptr<vc::tmdb::Client> client;
  vc::events::Bus bus;
  std::unique_ptr<vc::metadata::Matcher> m;
  std::shared_ptr<vc::matching::Service> svc;
  vc::db::Library lib;

  explicit Rig(benchmark::State& state, bool journal = true) {
    pool = vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
    q = std::make_unique<vc::db::Queries>(*pool);
    lib = vc::bench::must(q->create_library(ctx, "tv", "Shows", "/tv"), "create the library");
    vc::tmdb::Client::Options o;
    o.key = "bench";
    o.base_url = fake.base_url();
    // Much wider than the client's default, so that the fake server's requests aren't held back
    // and the timings show the work itself.
    o.limiter = std::make_shared<vc::httpx::TokenBucket>(100000, 1000);
    client = vc::tmdb::Client::new_with(std::move(o));
    const vc::log::Logger quiet(std::make_shared<Quiet>());
    m = std::make_unique<vc::metadata::Matcher>(*q, client.get(), bus, quiet,
                                                vc::metadata::MatcherOptions{});
    // The service receives plain pointers to the pool and the matcher, so both must exist before
    // this call and outlive its work.
    svc = vc::matching::Service::New(
        root.context(), {.pool = pool.get(), .queries = *q, .matcher = m.get(), .log = quiet});
    // The service is built either way; without this call the matcher simply has no change log.
    // That is the single difference between the two forms of the group benchmark.
    if (journal) m->set_changes(svc);
  }
  // Cancel comes before wait: waiting first could block on work that was never told to stop. Both
  // happen while all the members still exist.
  ~Rig() {
    root.cancel();
    svc->wait();
  }

  // Writes n episode files and returns them as read back from the pending list, with their ids.
  // Rows whose id divides by 7 get a length of 51 minutes against the show's 30, so about one file
  // in seven disagrees with its episode.
  std::vector<vc::db::MediaFile> files(int n) {
    for (int i = 0; i < n; ++i) {
      vc::db::UpsertMediaFileParams p;
      p.library_id = lib.id;
      p.path = fmt::format("/tv/Long Watch/file{:05}.mkv", i);
      p.size = 1;
      p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
      // File 0 is season 1 episode 1, file 250 is season 3 episode 51 and file 999 is season 10
      // episode 100. From file 1000 on the same episodes come round again.
      p.parsed = vc::json::encode(vc::parser::Guess{.kind = vc::parser::Kind::Episode,
                                                    .title = "Long Watch",
                                                    .season = 1 + (i / 100) % 10,
                                                    .episodes = {1 + i % 100}});
      (void)q->upsert_media_file(ctx, p);
    }
    (void)q->exec(ctx, "UPDATE media_files SET duration_ms = 51 * 60000 WHERE id % 7 = 0");
    return vc::bench::must(q->list_pending_matches(ctx, lib.id), "list the pending files");
  }
};

// state.range(0): 1 with the change record installed, 0 without.
void BM_MatchingApplyGroup(benchmark::State& state) {
  // Each iteration needs its own rig, since the apply changes the rows it works on.
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(state, state.range(0) == 1);
    auto files = rig.files(1000);
    // Matched once, so the timed apply moves every file and records it.
    (void)rig.m->apply_group(rig.ctx, files, 9200, false, rig.lib);
    // Unmatched again (the show and its seasons stay stored), so the timed
    // apply records every file as it moves.
    (void)rig.q->exec(rig.ctx, "DELETE FROM episode_files");
    (void)rig.q->exec(rig.ctx, "UPDATE media_files SET match_status = 'unmatched'");
    // The rows in hand were read before the first apply and the two resets, so they are read again
    // by id to hand the timed apply the current state.
    files = vc::bench::must(rig.q->list_media_files_by_ids(rig.ctx,
                                                           [&] {
                                                             std::vector<int64_t> ids;
                                                             for (const auto& f : files)
                                                               ids.push_back(f.id);
                                                             return ids;
                                                           }()),
                            "read the files");
    state.ResumeTiming();
    auto [res, st] = rig.m->apply_group(rig.ctx, files, 9200, false, rig.lib);
    state.PauseTiming();
    // Both the status and the count are checked, so an apply that moved only some of the files
    // can't pass as a fast one.
    if (!st || res.matched != 1000) state.SkipWithError("not every file matched");
    // Counts the whole table, so anything recorded by the untimed first apply is included.
    state.counters["changes"] = static_cast<double>(
        vc::bench::must(rig.q->query_one<int64_t>(rig.ctx, "SELECT count(*) FROM match_changes"),
                        "count the changes"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MatchingApplyGroup)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One rig serves all iterations: the first pass meets a library not yet checked, and later passes
// find the results already stored. The more iterations run, the less that first pass weighs in the
// average.
void BM_MatchingChecksPass(benchmark::State& state) {
  Rig rig(state);
  auto files = rig.files(1000);
  (void)rig.m->apply_group(rig.ctx, files, 9200, false, rig.lib);
  (void)rig.q->exec(rig.ctx, "UPDATE media_files SET match_locked = 0");
  for (auto _ : state) {
    auto [changed, st] = rig.svc->check_library(rig.ctx, rig.lib.id);
    if (!st) state.SkipWithError("the pass failed");
    // Overwritten by each pass, so the reported figure is the table's size after the last one.
    state.counters["failing"] = static_cast<double>(
        vc::bench::must(rig.q->query_one<int64_t>(rig.ctx, "SELECT count(*) FROM match_checks"),
                        "count the checks"));
  }
}
BENCHMARK(BM_MatchingChecksPass)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

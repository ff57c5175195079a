// Hand matching at scale, against a fake TMDB with the client's limiter
// opened: a group of 1,000 episode files of a 10 × 100-episode show (11
// TMDB requests: the show and its ten seasons), the line-up of 5,000 files
// of a cached show, 1,000 dated files of a stored daily show (no request),
// and an automatic run of 1,000 new files under a remembered folder (no
// search).
//
//   build/bench/vc_bench --benchmark_filter=BM_Hand
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "events/events.h"
#include "httpx/fake_server.h"
#include "metadata/matcher.h"
#include "must.h"
#include "parser/guess.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"

namespace {

using namespace std::chrono_literals;

// Reports every level as disabled and drops any record it is still handed, so the matcher's log
// lines print nothing among the benchmark's figures.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Show 9000: ten seasons of 100 episodes; show 9100: one season of 1,000
// daily episodes from 2001-01-01 on.
std::string day(int i) {
  // The day count carries over months and years: day(0) is 2001-01-01, day(31) is 2001-02-01 and
  // day(999) is 2003-09-27.
  const vc::Time t = vc::Time::from_civil(2001, 1, 1).add_date(0, 0, i);
  return fmt::format("{:04}-{:02}-{:02}", t.year(), t.month(), t.day());
}

// A fake TMDB whose replies are all built as JSON in the constructor, so a request only fetches
// finished text. Its counters let a benchmark report how many calls the matcher made.
class FakeShows {
 public:
  FakeShows() {
    std::string seasons;
    for (int s = 1; s <= 10; ++s)
      seasons += fmt::format(
          R"({}{{"id":{},"season_number":{},"name":"Season {}","air_date":"{}-01-01","episode_count":100}})",
          s > 1 ? "," : "", 90000 + s, s, s, 2000 + s);
    server_.route(
        "GET", "/3/tv/9000",
        vc::httpx::FakeReply{
            .body = fmt::format(
                R"({{"id":9000,"name":"Long Haul","first_air_date":"2001-01-01","status":"Ended","last_air_date":"2010-12-31","seasons":[{}]}})",
                seasons)});
    // All hundred episodes of a season share one air date, so only the season and episode numbers
    // tell them apart, and those are what numbered() supplies.
    for (int s = 1; s <= 10; ++s) {
      std::string eps;
      for (int e = 1; e <= 100; ++e)
        eps += fmt::format(
            R"({}{{"id":{},"episode_number":{},"season_number":{},"name":"Part {}","air_date":"{}-02-01"}})",
            e > 1 ? "," : "", 900000 + s * 1000 + e, e, s, e, 2000 + s);
      server_.route("GET", fmt::format("/3/tv/9000/season/{}", s),
                    vc::httpx::FakeReply{
                        .body = fmt::format(
                            R"({{"id":{},"season_number":{},"name":"Season {}","episodes":[{}]}})",
                            90000 + s, s, s, eps)});
    }
    server_.route(
        "GET", "/3/tv/9100",
        vc::httpx::FakeReply{
            .body =
                R"({"id":9100,"name":"Daily Desk","first_air_date":"2001-01-01","status":"Returning Series","seasons":[{"id":91001,"season_number":1,"name":"Season 1","air_date":"2001-01-01","episode_count":1000}]})"});
    // Episode numbers start at 1 while the day index starts at 0: day(0) airs episode 1 and
    // day(999) episode 1000. No two episodes share a date, so a date alone picks one.
    std::string daily;
    for (int i = 0; i < 1000; ++i)
      daily += fmt::format(
          R"({}{{"id":{},"episode_number":{},"season_number":1,"name":"Show {}","air_date":"{}"}})",
          i > 0 ? "," : "", 910000 + i, i + 1, i + 1, day(i));
    server_.route(
        "GET", "/3/tv/9100/season/1",
        vc::httpx::FakeReply{
            .body = fmt::format(
                R"({{"id":91001,"season_number":1,"name":"Season 1","episodes":[{}]}})", daily)});
  }
  // The /3 prefix is part of the registered routes too; the two must agree or the client's
  // requests miss them.
  std::string base_url() const { return server_.url("/3"); }
  size_t requests() const { return server_.request_count(); }
  size_t searches() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.path.starts_with("/3/search/");
    return n;
  }

 private:
  vc::httpx::FakeServer server_;
};

// A whole matcher setup over its own temporary database, so no matches or cached shows carry over
// from another Rig. Member order matters: the matcher is built on the queries, client and bus, and
// being declared after them it is destroyed first.
struct Rig {
  vc::testing::TempDir dir;
  vc::Context ctx;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  FakeShows fake;
  std::unique_ptr<vc::tmdb::Client> client;
  vc::events::Bus bus;
  std::unique_ptr<vc::metadata::Matcher> m;
  vc::db::Library lib;

  explicit Rig(benchmark::State& state) {
    pool = vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
    if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
    q = std::make_unique<vc::db::Queries>(*pool);
    lib = vc::bench::must(q->create_library(ctx, "tv", "Shows", "/tv"), "create the library");
    vc::tmdb::Client::Options o;
    o.key = "bench";
    o.base_url = fake.base_url();
    o.limiter = std::make_shared<vc::httpx::TokenBucket>(100000, 1000);
    client = vc::tmdb::Client::new_with(std::move(o));
    m = std::make_unique<vc::metadata::Matcher>(*q, client.get(), bus,
                                                vc::log::Logger(std::make_shared<Quiet>()),
                                                vc::metadata::MatcherOptions{});
  }

  // Stores n rows whose guesses come from guess(i); no media file is written to disk. It returns
  // everything pending in the library, not just these rows, so the list has n entries only when
  // nothing else was pending.
  std::vector<vc::db::MediaFile> files(int n, const std::function<vc::parser::Guess(int)>& guess,
                                       std::string_view folder) {
    for (int i = 0; i < n; ++i) {
      vc::db::UpsertMediaFileParams p;
      p.library_id = lib.id;
      p.path = fmt::format("/tv/{}/file{:05}.mkv", folder, i);
      p.size = 1;
      p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
      // Season and episode travel in this stored guess; the path's number is only the index i.
      p.parsed = vc::json::encode(guess(i));
      (void)q->upsert_media_file(ctx, p);
    }
    return vc::bench::must(q->list_pending_matches(ctx, lib.id), "list the pending files");
  }
};

// Walks the show in order and wraps after 1,000 files: 0 is season 1 episode 1, 250 is season 3
// episode 51, 999 is season 10 episode 100, and 1000 is season 1 episode 1 again. With 5,000 files
// each episode gets five.
vc::parser::Guess numbered(int i) {
  return {.kind = vc::parser::Kind::Episode,
          .title = "Long Haul",
          .season = 1 + (i / 100) % 10,
          .episodes = {1 + i % 100}};
}

// Each round needs a new Rig, because applying the group stores the show and matches the files; a
// second round on the same one would measure different work. Setup and checks run with the timer
// paused.
void BM_HandApplyGroup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(state);
    auto files = rig.files(1000, numbered, "Long Haul");
    state.ResumeTiming();
    auto [res, st] = rig.m->apply_group(rig.ctx, files, 9000, true, rig.lib);
    state.PauseTiming();
    if (!st || res.matched != 1000) state.SkipWithError("not every file matched");
    state.counters["requests"] = static_cast<double>(rig.fake.requests());
    state.ResumeTiming();
  }
}
// Wall time is reported because the run waits on HTTP replies, which the benchmark thread's CPU
// time would leave out.
BENCHMARK(BM_HandApplyGroup)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One Rig serves every iteration, and a found count of 5,000 each time shows that no file lost its
// episode.
void BM_HandLineUp(benchmark::State& state) {
  Rig rig(state);
  auto files = rig.files(5000, numbered, "Long Haul");
  (void)rig.m->line_up(rig.ctx, files, 9000, rig.lib);  // the show is cached from here on
  for (auto _ : state) {
    auto got = rig.m->line_up(rig.ctx, files, 9000, rig.lib);
    if (!got || got->found != 5000) state.SkipWithError("line-up");
  }
  // Counted from the Rig's creation, so the untimed first line-up's requests are included.
  state.counters["requests"] = static_cast<double>(rig.fake.requests());
}
BENCHMARK(BM_HandLineUp)->UseRealTime()->Unit(benchmark::kMillisecond);

// The guesses carry an air date but no season or episode number, so each link has to be found by
// date.
void BM_HandLinkDated(benchmark::State& state) {
  Rig rig(state);
  vc::parser::Guess first{.kind = vc::parser::Kind::Episode, .air_date = day(0)};
  (void)rig.m->link_guess(rig.ctx, 9100, first, rig.lib);  // stores the show
  // Taken after the show is stored, so the counter below leaves those requests out.
  const size_t before = rig.fake.requests();
  for (auto _ : state) {
    // One iteration is 1,000 links; the reported time is for the whole batch.
    for (int i = 0; i < 1000; ++i) {
      vc::parser::Guess g{.kind = vc::parser::Kind::Episode, .air_date = day(i)};
      if (!rig.m->link_guess(rig.ctx, 9100, g, rig.lib)) state.SkipWithError("not linked");
    }
  }
  // A total over all iterations, not a figure per batch.
  state.counters["requests"] = static_cast<double>(rig.fake.requests() - before);
}
BENCHMARK(BM_HandLinkDated)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HandRememberedRun(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Rig rig(state);
    (void)rig.q->upsert_match_override(rig.ctx, rig.lib.id, "Long Haul", 9000);
    // The returned list is not needed, since match_library is given only the library. The folder
    // must be spelled as in the override above, or the remembered show would not apply to these
    // files.
    rig.files(1000, numbered, "Long Haul");
    state.ResumeTiming();
    auto fin = rig.m->match_library(rig.ctx, vc::metadata::Rematch::No, false, rig.lib);
    state.PauseTiming();
    if (!fin || fin->matched != 1000) state.SkipWithError("not every file matched");
    // Counts only search calls; fetching the show and its seasons does not add to it.
    state.counters["searches"] = static_cast<double>(rig.fake.searches());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HandRememberedRun)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

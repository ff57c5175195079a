// Continue watching with next episodes (the Home row and GET
// /api/watch/continue?nextUp=true) for one person with a long history:
// arg 0 watch states, of which 40 are partway and recent and the rest
// finished long ago (more than 112 days), apart from arg 1 shows finished
// lately that offer a next episode and arg 2 films partway, newer than
// every one of those finishes, and arg 3 episodes finished in the last
// 112 days spread over those shows (at least one each). Target: median at
// most 5 ms at 2,000 states, and at 60,000 within 1.5 times that; at most
// 2 ms with 170 shows finished lately, 300 newer partway films and 750
// finished episodes (the row of the benchmark catalogue's viewer, a person
// who keeps starting films, as measured over HTTP).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "catalogue/continue_watching.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct ContinueFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  int64_t states = 0;
  int64_t recent_shows = 0;
  int64_t partway_films = 0;
  int64_t finished_episodes = 0;
  std::string error;

  ContinueFixture(int64_t n, int64_t recent, int64_t films = 0, int64_t finished = 0)
      : states(n), recent_shows(recent), partway_films(films), finished_episodes(finished) {
    vc::log::set_default(vc::log::Logger(nullptr));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    c = TRY(vc::db::build_catalogue(ctx, *q,
                                    vc::bench::catalogue_size(vc::db::CatalogueSize{
                                        .movies = 10000, .shows = 1000, .people = 2})));
    TRY(q->exec(ctx, "DELETE FROM watch_state"));
    // Finished long ago: every kind of title, spread in time.
    TRY(q->exec(ctx,
                "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, "
                "position_ms, duration_ms, completed, updated_at) "
                "SELECT ?1, t.kind, t.id, t.file, 0, 3600000, 1, "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (120 + t.id % 900) || ' days') "
                "FROM (SELECT 'movie' AS kind, m.id AS id, "
                "(SELECT f.id FROM media_files f WHERE f.movie_id = m.id LIMIT 1) AS file "
                "FROM movies m UNION ALL SELECT 'episode', e.id, "
                "(SELECT ef.media_file_id FROM episode_files ef WHERE ef.episode_id = e.id "
                "LIMIT 1) FROM episodes e) t ORDER BY (t.id * 7919) % 100003 LIMIT ?2",
                c.people.front(), states));
    // 40 partway titles and the shows finished lately, one episode each.
    TRY(q->exec(
        ctx,
        "UPDATE watch_state SET completed = 0, position_ms = 600000, "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (rowid % 30) || ' hours') "
        "WHERE rowid IN (SELECT rowid FROM watch_state ORDER BY rowid LIMIT 40)"));
    // The shows finished lately, one episode each a day ago; or, with
    // finished episodes asked for, that many spread over the shows (at least
    // one each) as a person binges them: a show's run a few minutes apart,
    // the shows a little under a day apart across the window, the newest
    // minutes ago, among the partway titles rather than behind them all.
    TRY(q->exec(
        ctx,
        "UPDATE watch_state SET updated_at = CASE WHEN ?2 = 0 THEN "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days', '-' || (watch_state.rowid % 1000) || "
        "' minutes') ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || ((p.s - 1) * 110 * 1440 / "
        "?1 + p.n * 3) || ' minutes') END "
        "FROM (SELECT rid, s, n FROM (SELECT ws.rowid AS rid, "
        "ROW_NUMBER() OVER (PARTITION BY e.show_id ORDER BY ws.rowid) AS n, "
        "DENSE_RANK() OVER (ORDER BY e.show_id) AS s FROM watch_state ws "
        "CROSS JOIN episodes e ON e.id = ws.item_id "
        "WHERE ws.item_type = 'episode' AND ws.completed = 1) "
        "WHERE s <= ?1 AND n <= MAX(1, (?2 + ?1 - 1) / ?1) ORDER BY n, s LIMIT MAX(?1, ?2)) p "
        "WHERE watch_state.rowid = p.rid",
        recent_shows, finished_episodes));
    // Films started within the last 20 hours, after every finish above.
    TRY(q->exec(ctx,
                "UPDATE watch_state SET completed = 0, position_ms = 900000, "
                "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (rowid % 1200) || "
                "' minutes') WHERE rowid IN (SELECT rowid FROM watch_state "
                "WHERE item_type = 'movie' AND completed = 1 ORDER BY rowid LIMIT ?)",
                partway_films));
    TRY(q->exec(ctx, "ANALYZE"));
    return vc::ok();
  }
};

void BM_ContinueWatching(benchmark::State& state) {
  static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, std::unique_ptr<ContinueFixture>>
      fixtures;
  const int64_t finished = state.range(3);
  auto& f = fixtures[{state.range(0), state.range(1), state.range(2), finished}];
  if (!f)
    f = std::make_unique<ContinueFixture>(state.range(0), state.range(1), state.range(2), finished);
  if (!f->error.empty()) {
    state.SkipWithError(f->error.c_str());
    return;
  }
  const vc::Context ctx;
  const vc::catalogue::Viewing v{.person = f->c.people.front()};
  size_t cards = 0;
  for (auto _ : state) {
    auto r = vc::catalogue::continue_watching(ctx, *f->q, v, vc::Time::now(), 20,
                                              vc::catalogue::NextUp::On);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    cards = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_ContinueWatching)
    ->Args({2000, 20, 0, 0})
    ->Args({60000, 20, 0, 0})
    ->Args({60000, 170, 0, 0})
    ->Args({60000, 170, 300, 0})
    ->Args({60000, 170, 300, 750})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

// A figure of this process's /proc/self/status in MB ("VmRSS", "VmHWM").
double status_mb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024;
  return 0;
}

// 32 rows asked at once (the 60,000 states with 170 shows finished lately),
// each on its own thread as the server's connections are: how far resident
// memory rises over its figure before (peak_mb) and what stays (after_mb),
// the most of three rounds (the first opens the pool's connections).
// Arg 0: every show's next episode worked out, as one statement did; arg 1:
// the row's walk. Goal: at most 20 MB over the figure before.
void BM_ContinueWatchingConcurrentRss(benchmark::State& state) {
  // Each its own database and pool, so both start from closed connections.
  static std::map<int64_t, std::unique_ptr<ContinueFixture>> fixtures;
  auto& f = fixtures[state.range(0)];
  if (!f) f = std::make_unique<ContinueFixture>(60000, 170);
  if (!f->error.empty()) {
    state.SkipWithError(f->error.c_str());
    return;
  }
  const bool walk = state.range(0) == 1;
  const vc::Context ctx;
  const vc::catalogue::Viewing v{.person = f->c.people.front()};
  double peak = 0, after = 0;
  for (auto _ : state) {
    const double before = status_mb("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from now
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> asks;
      for (int i = 0; i < 32; ++i)
        asks.emplace_back([&] {
          vc::catalogue::NextUpWork work{.probe_all = !walk};
          auto r = vc::catalogue::continue_watching(ctx, *f->q, v, vc::Time::now(), 20,
                                                    vc::catalogue::NextUp::On, &work);
          if (!r) failed = true;
        });
    }
    if (failed) {
      state.SkipWithError("a row failed");
      return;
    }
    peak = std::max(peak, status_mb("VmHWM") - before);
    after = std::max(after, status_mb("VmRSS") - before);
  }
  state.counters["peak_mb"] = peak;
  state.counters["after_mb"] = after;
}
BENCHMARK(BM_ContinueWatchingConcurrentRss)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3));

}  // namespace

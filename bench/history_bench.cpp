// Play history and statistics over 100,000 finished plays of 500 titles by
// five people over two years: the first history page with its total, a
// search matching thousands, the cards of a year uncached and cached, the
// daily series and the CSV export of every row. Targets: 20 ms, 30 ms,
// 150 ms / 2 ms, 10 ms and 5 s.
#include <benchmark/benchmark.h>

#include <chrono>

#include "activity/tracker.h"
#include "api/watch/activity_routes.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Fills a temporary database with synthetic plays and times an activity tracker's reads over it.
// The first benchmark to run builds the fixture, whose SQL goes in order of dependence, and the
// later ones share its database and tracker. A failed build leaves its message in error, which the
// benchmarks check first because the tracker may still be null. The members are declared so that
// destruction runs from the tracker back through queries and pool to the folder.
struct HistoryFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::activity::Tracker> tracker;
  std::string error;

  HistoryFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    // The inserts below name people and devices by number, 1 + i % 5, so they count on ids 1 to 5
    // being given out here.
    for (const char* name : {"ann", "bob", "cat", "dan", "eve"})
      TRY(q->create_user(ctx, name, "x", false));
    TRY(q->exec(ctx,
                "INSERT INTO devices (user_id, device_key, name, platform) "
                "SELECT id, 'k' || id, 'Device ' || id, 'webOS' FROM users"));
    // Even numbers become movies and odd ones episodes, 250 of each. For an odd i, i % 40 is odd
    // too, which gives 20 shows: title 41 belongs to show 1, as season 2, episode 2.
    TRY(q->exec(ctx,
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 500) "
                "INSERT INTO history_items (item_type, item_id, movie_id, show_id, title, "
                "show_title, season_number, episode_number) "
                "SELECT CASE WHEN i % 2 = 0 THEN 'movie' ELSE 'episode' END, i, "
                "CASE WHEN i % 2 = 0 THEN i END, CASE WHEN i % 2 = 1 THEN i % 40 END, "
                "'Title ' || i, CASE WHEN i % 2 = 1 THEN 'Show ' || (i % 40) ELSE '' END, "
                "CASE WHEN i % 2 = 1 THEN 1 + i % 5 END, CASE WHEN i % 2 = 1 THEN 1 + i % 10 END "
                "FROM k"));
    // Play i starts i * 631 seconds before now, so the last row lies about 730 days back. 7 shares
    // no factor with 500, so the titles get 200 plays each. Row 3 is person 4 playing title 22, a
    // movie, as direct, 1,893 seconds ago. The join drops a play whose title id is missing, so
    // those ids must run from 1 to 500.
    TRY(q->exec(
        ctx,
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 99999) "
        "INSERT INTO plays (public_id, user_id, user_name, device_id, history_item_id, "
        "item_type, show_id, state, started_at, stopped_at, last_seen_at, played_ms, mode, "
        "ip, network, local_day, local_hour, local_weekday, group_latest, group_played_ms, "
        "duration_ms, max_position_ms) "
        "SELECT 'p' || i, 1 + i % 5, 'u', 1 + i % 5, 1 + (i * 7) % 500, h.item_type, h.show_id, "
        "'stopped', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 631) || ' seconds'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 631) || ' seconds', '+600 seconds'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 631) || ' seconds', '+600 seconds'), "
        "600000, "
        "CASE i % 3 WHEN 0 THEN 'direct' WHEN 1 THEN 'remux' ELSE 'transcode' END, "
        "'192.168.' || (i % 4) || '.' || (i % 250), 'local', "
        "date('now', '-' || (i * 631) || ' seconds'), 0, 0, 1, 600000, 3600000, 600000 "
        "FROM k JOIN history_items h ON h.id = 1 + (i * 7) % 500"));
    // Makes each play a group of its own, in line with the group_latest of 1 and the equal played
    // times inserted above. The ids exist only once the insert is done.
    TRY(q->exec(ctx, "UPDATE plays SET group_id = id"));
    // Summed from the plays themselves, so the two tables agree. group_latest is 1 in every row,
    // which makes its sum a count of plays.
    TRY(q->exec(ctx,
                "INSERT INTO activity_daily (local_day, user_id, item_type, mode, network, "
                "plays, played_ms) SELECT local_day, user_id, item_type, mode, network, "
                "SUM(group_latest), SUM(played_ms) FROM plays GROUP BY 1, 2, 3, 4, 5"));
    TRY(q->exec(ctx, "ANALYZE"));
    tracker = std::make_unique<vc::activity::Tracker>(vc::activity::TrackerOptions{.queries = *q});
    return vc::ok();
  }
};

HistoryFixture& fixture() {
  static HistoryFixture f;
  return f;
}

void BM_PlayHistoryFirstPage(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto p = f.tracker->history(ctx, vc::activity::Filter{});
    // The empty filter leaves 100,000 plays to find, yet the total must be exactly 10,000: the
    // check expects a count that stops there.
    if (!p || p->total != 10'000) return state.SkipWithError("history failed");
    benchmark::DoNotOptimize(p->items.size());
  }
}
BENCHMARK(BM_PlayHistoryFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayHistorySearch(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  // "Show 1" names 13 shows' titles of 13 items each: thousands of plays.
  for (auto _ : state) {
    auto p = f.tracker->history(ctx, vc::activity::Filter{.q = "show 1"});
    // A title has 200 plays, so five matching titles reach this floor.
    if (!p || p->total < 1000) return state.SkipWithError("search failed");
    benchmark::DoNotOptimize(p->items.size());
  }
}
BENCHMARK(BM_PlayHistorySearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayStatsCardsYear(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  const bool cached = state.range(0) == 1;
  // The set_config call is inside the timed part, so the uncached figure includes it. With Arg(1)
  // later passes can reuse the cards of the first.
  for (auto _ : state) {
    // A new generation each time unless the cached figure is asked for.
    if (!cached) f.tracker->set_config(vc::activity::Config{});
    auto c = f.tracker->cards(ctx, vc::activity::StatsQuery{.days = 365});
    if (!c) return state.SkipWithError("cards failed");
    benchmark::DoNotOptimize(c->plays);
  }
}
BENCHMARK(BM_PlayStatsCardsYear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayStatsSeries(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    f.tracker->set_config(vc::activity::Config{});
    auto s = f.tracker->series(ctx, vc::activity::SeriesQuery{.days = 365, .split = "mode"});
    if (!s) return state.SkipWithError("series failed");
    benchmark::DoNotOptimize(s->buckets.size());
  }
}
BENCHMARK(BM_PlayStatsSeries)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlayHistoryExport(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    size_t bytes = 0;
    int64_t rows = 0;
    // The limit equals the number of plays in the fixture; a lower one would fail the row check.
    // Lines are formatted and measured but not kept.
    auto st = f.tracker->each(ctx, vc::activity::Filter{}, 100'000,
                              [&](const vc::activity::HistoryRow& r) -> vc::Status {
                                bytes += vc::api::history_csv_line(r).size();
                                ++rows;
                                return vc::ok();
                              });
    if (!st || rows != 100'000) return state.SkipWithError("export failed");
    state.counters["bytes"] = static_cast<double>(bytes);
  }
}
BENCHMARK(BM_PlayHistoryExport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(vc::bench::iterations(2));

}  // namespace

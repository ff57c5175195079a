// The statistics cards (GET /api/activity/stats) worked out afresh, as after
// every change to finished history: 100,000 finished plays by five people
// over 500 titles within the last 25 days. Target: median at most 100 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "activity/tracker.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Builds a database of finished plays once and times the tracker working out its cards from it.
// The constructor turns a failed build into the error text, which the benchmark checks before it
// uses anything else. The steps of the build depend on their order: the plays are joined to the
// history items and the users by number, so both must be there first.
struct PlaysFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  std::string error;

  PlaysFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  // The SQL counts on a new database, where movies, shows and history items are numbered from 1.
  // Play i starts i * 21.6 seconds ago and lasts 75, so 100,000 plays fill 2,160,000 seconds, or
  // 25 days, and 75 / 21.6 is about 3.5 at once. Titles go by i % 500 and people by i % 5; as 5
  // divides 500, each title has 200 plays, all by one person.
  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    // The smoke form caps the catalogue at 5,000 movies and 200 shows, so these sizes pass
    // unchanged and the fixed numbers in the SQL fit in both forms.
    c = TRY(vc::db::build_catalogue(
        ctx, *q,
        vc::bench::catalogue_size(vc::db::CatalogueSize{.movies = 300, .shows = 20, .people = 5})));
    // 300 movies and 200 episodes of 20 shows.
    TRY(q->exec(ctx,
                "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 499) "
                "INSERT INTO history_items (item_type, item_id, movie_id, show_id, title, "
                "show_title) SELECT CASE WHEN i < 300 THEN 'movie' ELSE 'episode' END, i + 1, "
                "CASE WHEN i < 300 THEN i + 1 END, CASE WHEN i >= 300 THEN 1 + i % 20 END, "
                "'Title ' || i, CASE WHEN i >= 300 THEN 'Show ' || (i % 20) ELSE '' END FROM k"));
    // Plays 21.6 seconds apart, overlapping in threes and fours.
    TRY(q->exec(ctx,
                "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 99999) "
                "INSERT INTO plays (public_id, user_id, user_name, history_item_id, item_type, "
                "show_id, state, started_at, stopped_at, last_seen_at, played_ms, mode, ip, "
                "network, local_day, local_hour, local_weekday, group_latest, group_played_ms) "
                "SELECT 'bench-' || i, u.id, "
                "'bench', h.id, h.item_type, h.show_id, 'stopped', "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || (i * 21.6) || ' seconds'), "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('%+.1f seconds', 75 - i * 21.6)), "
                "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('%+.1f seconds', 75 - i * 21.6)), "
                "75000, CASE i % 3 WHEN 0 THEN 'direct' WHEN 1 THEN 'remux' ELSE 'transcode' END, "
                "'10.0.0.1', 'local', date('now', '-' || (i * 21.6) || ' seconds'), 0, 0, 1, "
                "75000 FROM k CROSS JOIN history_items h ON h.id = 1 + i % 500 "
                "CROSS JOIN (SELECT id, row_number() OVER (ORDER BY id) - 1 AS n FROM users) u "
                "ON u.n = i % 5"));
    // A row's id is known only after the insert. Each play becomes a group of one, which agrees
    // with the group_latest of 1 and the 75000 ms it was inserted with.
    TRY(q->exec(ctx, "UPDATE plays SET group_id = id WHERE group_id IS NULL"));
    // Gives the query planner figures about the filled tables, so it has to follow the inserts.
    TRY(q->exec(ctx, "ANALYZE"));
    return vc::ok();
  }
};

void BM_StatsCardsUncached(benchmark::State& state) {
  static PlaysFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  vc::activity::Tracker tracker(vc::activity::TrackerOptions{.queries = *f.q});
  const vc::Context ctx;
  int64_t plays = 0;
  for (auto _ : state) {
    state.PauseTiming();
    tracker.set_config(tracker.config());  // a new generation: nothing cached
    state.ResumeTiming();
    // Thirty days take in all 25 days of plays.
    auto r = tracker.cards(ctx, vc::activity::StatsQuery{.days = 30});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    plays = r->plays;
    benchmark::DoNotOptimize(r);
  }
  state.counters["plays"] = static_cast<double>(plays);
}
// The target is a median, so the run is repeated and only the aggregates are printed.
BENCHMARK(BM_StatsCardsUncached)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace

// Continue watching with next episodes (the Home row and GET
// /api/watch/continue?nextUp=true) for one person with a long history:
// arg 0 watch states, of which 40 are partway and recent and the rest
// finished long ago (more than 112 days), apart from arg 1 shows finished
// lately that offer a next episode. Target: median at most 5 ms at 2,000
// states, and at 60,000 within 1.5 times that; at most 2 ms with 170
// shows finished lately.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <utility>

#include "catalogue/continue_watching.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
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
  std::string error;

  ContinueFixture(int64_t n, int64_t recent) : states(n), recent_shows(recent) {
    vc::log::set_default(vc::log::Logger(nullptr));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    c = TRY(vc::db::build_catalogue(
        ctx, *q, vc::db::CatalogueSize{.movies = 10000, .shows = 1000, .people = 2}));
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
    TRY(q->exec(ctx,
                "UPDATE watch_state SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', "
                "'-1 days', '-' || (rowid % 1000) || ' minutes') WHERE rowid IN "
                "(SELECT MIN(ws.rowid) FROM watch_state ws CROSS JOIN episodes e "
                "ON e.id = ws.item_id WHERE ws.item_type = 'episode' AND ws.completed = 1 "
                "GROUP BY e.show_id ORDER BY 1 LIMIT ?)",
                recent_shows));
    TRY(q->exec(ctx, "ANALYZE"));
    return vc::ok();
  }
};

void BM_ContinueWatching(benchmark::State& state) {
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<ContinueFixture>> fixtures;
  auto& f = fixtures[{state.range(0), state.range(1)}];
  if (!f) f = std::make_unique<ContinueFixture>(state.range(0), state.range(1));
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
    ->Args({2000, 20})
    ->Args({60000, 20})
    ->Args({60000, 170})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

// A person's watchlists as listWatchlists reads them: 25 watchlists of 500
// titles each, two thirds of them movies and shows some library has (in a
// catalogue of 10,000 movies and 1,000 shows), the rest titles the server
// only knows by their saved words. Measures the list read and the views
// (counts, saved order, posters, contains) for a person without limits.
// Target: median at most 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "catalogue/watchlists.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct WatchlistsFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  std::string error;

  WatchlistsFixture() {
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
    const int64_t person = c.people.front();
    for (int l = 0; l < 25; ++l) {
      const auto list = TRY(q->create_watchlist(ctx, person, "List " + std::to_string(l), 500, true,
                                                "2026-01-01T00:00:00.000Z"));
      // Entry i: every third an unknown title, else a library movie or
      // (one in five) a library show, saved a minute apart.
      TRY(q->exec(ctx,
                  "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
                  "499) INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
                  "title, poster_path, added_at) SELECT ?1, -i, "
                  "CASE WHEN i % 5 = 4 THEN 'tv' ELSE 'movie' END, "
                  "CASE WHEN i % 3 = 2 THEN 9000000 + ?2 * 1000 + i "
                  "WHEN i % 5 = 4 THEN (SELECT tmdb_id FROM shows WHERE id = "
                  "(SELECT MIN(id) FROM shows) + (?2 * 37 + i) % 1000) "
                  "ELSE (SELECT tmdb_id FROM movies WHERE id = "
                  "(SELECT MIN(id) FROM movies) + (?2 * 397 + i) % 10000) END, "
                  "'Title', CASE WHEN i % 2 = 0 THEN '/p' || i || '.jpg' END, "
                  "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes') "
                  "FROM n WHERE true ON CONFLICT DO NOTHING",
                  list.id, l));
    }
    TRY(q->exec(ctx, "ANALYZE"));
    return vc::ok();
  }
};

void BM_ListWatchlists(benchmark::State& state) {
  static WatchlistsFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const vc::catalogue::Viewing v{.person = f.c.people.front()};
  int64_t titles = 0;
  for (auto _ : state) {
    auto lists = f.q->list_watchlists(ctx, v.person);
    if (!lists) {
      state.SkipWithError(lists.error().message().c_str());
      return;
    }
    auto views =
        vc::catalogue::watchlist_views(ctx, *f.q, v, *lists, vc::catalogue::TitleKey{"movie", 1});
    if (!views) {
      state.SkipWithError(views.error().message().c_str());
      return;
    }
    titles = 0;
    for (const auto& w : *views) titles += w.titles;
    benchmark::DoNotOptimize(views);
  }
  state.counters["titles"] = static_cast<double>(titles);
}
BENCHMARK(BM_ListWatchlists)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The statements behind it, one by one, to see where the time goes.
void BM_WatchlistStatements(benchmark::State& state) {
  static WatchlistsFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const int64_t person = f.c.people.front();
  std::vector<int64_t> ids;
  for (const auto& l : *f.q->list_watchlists(ctx, person)) ids.push_back(l.id);
  for (auto _ : state) {
    auto check = [&](const auto& r) {
      if (!r) state.SkipWithError(r.error().message().c_str());
      return r.has_value();
    };
    bool good = true;
    switch (state.range(0)) {
      case 0:
        good = check(f.q->count_media_list_entries(ctx, ids));
        break;
      case 1:
        good = check(f.q->list_media_list_movie_ranks(ctx, ids));
        break;
      case 2:
        good = check(f.q->list_media_list_show_ranks(ctx, ids));
        break;
      default:
        good = check(f.q->list_watchlist_entries(ctx, person));
        break;
    }
    if (!good) return;
  }
}
BENCHMARK(BM_WatchlistStatements)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

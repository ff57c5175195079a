// A person's watchlists as listWatchlists reads them: 25 watchlists of 500
// titles each, two thirds of them movies and shows some library has (in a
// catalogue of 10,000 movies and 1,000 shows), the rest titles the server
// only knows by their saved words. Measures the list read and the views
// (counts, saved order, posters, contains) for a person without limits,
// with the list caches on as the server has them (its list service's
// loop running). Target: median at most 10 ms.
// BM_ListWatchlistsWithoutCaches: the same read from the database each
// time, as an API without the server's list service does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "base/worker.h"
#include "catalogue/list_rows.h"
#include "catalogue/watchlists.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "lists/service.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct WatchlistsFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  std::unique_ptr<vc::lists::Service> lists;
  vc::CancelSource root{vc::Context{}};
  vc::Worker loop;
  vc::catalogue::ListCaches caches;
  std::string error;

  ~WatchlistsFixture() { root.cancel(); }

  WatchlistsFixture() {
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
    const int64_t person = c.people.front();
    for (int l = 0; l < 25; ++l) {
      const auto list = TRY(q->create_watchlist(ctx, person, "List " + std::to_string(l), 500, true,
                                                "2026-01-01T00:00:00.000Z"));
      // Entry i: every third an unknown title, else a library movie or
      // (one in five) a library show, saved a minute apart.
      TRY(q->exec(
          ctx,
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < "
          "499) INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, "
          "title, poster_path, added_at) SELECT ?1, -i, "
          "CASE WHEN i % 5 = 4 THEN 'tv' ELSE 'movie' END, "
          "CASE WHEN i % 3 = 2 THEN 9000000 + ?2 * 1000 + i "
          "WHEN i % 5 = 4 THEN (SELECT tmdb_id FROM shows WHERE id = "
          "(SELECT MIN(id) FROM shows) + (?2 * 37 + i) % (SELECT COUNT(*) FROM shows)) "
          "ELSE (SELECT tmdb_id FROM movies WHERE id = "
          "(SELECT MIN(id) FROM movies) + (?2 * 397 + i) % (SELECT COUNT(*) FROM movies)) END, "
          "'Title', CASE WHEN i % 2 = 0 THEN '/p' || i || '.jpg' END, "
          "strftime('%Y-%m-%dT%H:%M:%fZ', '2026-01-01', '+' || i || ' minutes') "
          "FROM n WHERE true ON CONFLICT DO NOTHING",
          list.id, l));
    }
    TRY(q->exec(ctx, "ANALYZE"));
    // The loop runs (so the caches serve) but never reaches a pass.
    lists = std::make_unique<vc::lists::Service>(
        *q, vc::lists::ServiceOptions{.log = vc::log::Logger(nullptr),
                                      .delay = std::chrono::hours(24),
                                      .every = std::chrono::hours(24)});
    loop =
        vc::Worker::start(root.context(), [l = lists.get()](const vc::Context& c) { l->run(c); });
    while (!lists->running()) std::this_thread::sleep_for(1ms);
    return vc::ok();
  }
};

WatchlistsFixture& watchlists_fixture() {
  static WatchlistsFixture shared;
  return shared;
}

void list_watchlists(benchmark::State& state, bool cached) {
  WatchlistsFixture& f = watchlists_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const vc::catalogue::Viewing v{.person = f.c.people.front()};
  vc::catalogue::ListSources sources;
  if (cached) sources = {.service = f.lists.get(), .caches = &f.caches};
  int64_t titles = 0;
  for (auto _ : state) {
    auto lists = f.q->list_watchlists(ctx, v.person);
    if (!lists) {
      state.SkipWithError(lists.error().message().c_str());
      return;
    }
    auto views = vc::catalogue::watchlist_views(ctx, *f.q, v, *lists,
                                                vc::catalogue::TitleKey{"movie", 1}, sources);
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

void BM_ListWatchlists(benchmark::State& state) {
  list_watchlists(state, true);
}
BENCHMARK(BM_ListWatchlists)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_ListWatchlistsWithoutCaches(benchmark::State& state) {
  list_watchlists(state, false);
}
BENCHMARK(BM_ListWatchlistsWithoutCaches)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The statements behind it, one by one, to see where the time goes.
void BM_WatchlistStatements(benchmark::State& state) {
  WatchlistsFixture& f = watchlists_fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const int64_t person = f.c.people.front();
  std::vector<int64_t> ids;
  const auto lists = f.q->list_watchlists(ctx, person);
  if (!lists) {
    state.SkipWithError(lists.error().message().c_str());
    return;
  }
  for (const auto& l : *lists) ids.push_back(l.id);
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

// Catalogue statements at home-server size: 50,000 movies, 2,000 shows with
// 100,000 episodes, 150,000 files and 5 people, one of them limited. The
// catalogue is generated once, through the statements themselves, and
// shared by every case. Arg 0 runs as a person without limits, arg 1 as the
// limited person.
#include <benchmark/benchmark.h>

#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct BenchCatalogue {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  std::string error;

  BenchCatalogue() {
    const vc::Context ctx;
    auto p = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
    if (!p) {
      error = p.error().message();
      return;
    }
    pool = std::move(*p);
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      error = st.error().message();
      return;
    }
    q = std::make_unique<vc::db::Queries>(*pool);
    auto built = vc::db::build_catalogue(ctx, *q, vc::db::CatalogueSize{});
    if (!built) {
      error = built.error().message();
      return;
    }
    c = std::move(*built);
  }
};

BenchCatalogue& catalogue() {
  static BenchCatalogue shared;
  return shared;
}

int64_t viewer_for(const benchmark::State& state) {
  return state.range(0) == 0 ? 0 : catalogue().c.people.back();
}

template <class R>
bool failed(benchmark::State& state, const R& r) {
  if (r) return false;
  state.SkipWithError(r.error().message().c_str());
  return true;
}

#define CATALOGUE_OR_SKIP(state)            \
  auto& cat = catalogue();                  \
  if (!cat.error.empty()) {                 \
    state.SkipWithError(cat.error.c_str()); \
    return;                                 \
  }                                         \
  const vc::Context ctx

// One page of 100 movie cards in title order, from the middle of the library.
void BM_CatalogueBrowsePage(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    auto page = cat.q->list_movies(ctx, cat.c.movie_library, viewer, 20000, 100);
    if (failed(state, page)) return;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CatalogueBrowsePage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CatalogueShowPage(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    auto page = cat.q->list_shows(ctx, cat.c.tv_library, viewer, 500, 100);
    if (failed(state, page)) return;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CatalogueShowPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The home screen's counts and sizes of both libraries.
void BM_CatalogueLibraryCounts(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  for (auto _ : state) {
    auto movies = cat.q->count_movie_items(ctx, cat.c.movie_library);
    auto shows = cat.q->count_show_items(ctx, cat.c.tv_library);
    auto msize = cat.q->sum_library_size(ctx, cat.c.movie_library);
    auto tsize = cat.q->sum_library_size(ctx, cat.c.tv_library);
    if (failed(state, movies) || failed(state, shows) || failed(state, msize) ||
        failed(state, tsize))
      return;
    benchmark::DoNotOptimize(movies);
  }
}
BENCHMARK(BM_CatalogueLibraryCounts)->Unit(benchmark::kMillisecond);

void BM_CatalogueRecentlyAddedMovies(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    auto rows = cat.q->list_recently_added_movie_items(ctx, cat.c.movie_library, viewer, 20);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CatalogueRecentlyAddedMovies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CatalogueRecentlyAddedEpisodes(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    auto rows = cat.q->list_recently_added_episode_files(ctx, cat.c.tv_library, viewer, 500);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_CatalogueRecentlyAddedEpisodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A title search as the search API runs it: movies, shows and episodes.
void search(benchmark::State& state, std::string_view typed) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  const std::string match = *vc::db::title_match_query(typed);
  const std::string like = vc::db::title_like_pattern(typed);
  size_t hits = 0;
  for (auto _ : state) {
    auto movies = cat.q->search_movie_titles(ctx, like, match, viewer);
    auto shows = cat.q->search_show_titles(ctx, like, match, viewer);
    auto episodes = cat.q->search_episode_titles(ctx, like, match, viewer);
    if (failed(state, movies) || failed(state, shows) || failed(state, episodes)) return;
    hits = movies->size() + shows->size() + episodes->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}
void BM_CatalogueSearchCommonWord(benchmark::State& state) {
  search(state, vc::db::kCommonWord);
}
void BM_CatalogueSearchRareWord(benchmark::State& state) {
  search(state, vc::db::kRareWord);
}
BENCHMARK(BM_CatalogueSearchCommonWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogueSearchRareWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a movie's and a show's pages read of the catalogue.
void BM_CatalogueTitlePage(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t movie_id = cat.c.movies[cat.c.movies.size() / 2];
  const int64_t show_id = cat.c.shows[cat.c.shows.size() / 2];
  for (auto _ : state) {
    auto movie = cat.q->get_movie(ctx, movie_id);
    auto files = cat.q->list_movie_files(ctx, movie_id);
    auto show = cat.q->get_show(ctx, show_id);
    auto seasons = cat.q->list_show_seasons(ctx, show_id);
    auto stats = cat.q->get_show_file_stats(ctx, show_id);
    auto versions = cat.q->list_movies_by_tmdb(ctx, movie->tmdb_id);
    if (failed(state, movie) || failed(state, files) || failed(state, show) ||
        failed(state, seasons) || failed(state, stats) || failed(state, versions))
      return;
    auto episodes = cat.q->list_season_episodes(ctx, seasons->front().season.id);
    auto season_files = cat.q->list_season_files(ctx, seasons->front().season.id);
    if (failed(state, episodes) || failed(state, season_files)) return;
    benchmark::DoNotOptimize(episodes);
  }
}
BENCHMARK(BM_CatalogueTitlePage)->Unit(benchmark::kMillisecond);

}  // namespace

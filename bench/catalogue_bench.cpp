// Catalogue statements at home-server size: 50,000 movies, 2,000 shows with
// 100,000 episodes, 150,000 files and 5 people, one of them limited. The
// catalogue is generated once, through the statements themselves, and
// shared by every case. Arg 0 runs as a person without limits, arg 1 as the
// limited person. One more person, who may see what the limited person sees,
// has a viewing history (2,000 watch-state rows, 300 in progress, 150 shows
// with finished episodes, 200 follows) for the Continue watching,
// next-episode and arrival statements.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "catalogue/library_filters.h"
#include "catalogue/library_items.h"
#include "catalogue/search_match.h"
#include "catalogue/title_order.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Fields are destroyed in reverse order, so the query object goes before the pool it was made
// from, and the directory that holds the database file goes last. Keep dir first and q after pool.
struct BenchCatalogue {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::db::Catalogue c;
  vc::db::History history;
  std::string error;

  // A constructor can't return a status, so the first failing step leaves its message in error and
  // stops; the fields after that point stay empty or null. The order matters: the tables must
  // exist before the generated rows, and build_history takes the catalogue already moved into c.
  // An empty error is the sign that every field is ready.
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
    auto built = vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size());
    if (!built) {
      error = built.error().message();
      return;
    }
    c = std::move(*built);
    auto h = vc::db::build_history(ctx, *q, c, kNow);
    if (!h) {
      error = h.error().message();
      return;
    }
    history = std::move(*h);
  }

  // A fixed date instead of the clock keeps the history's ages, and the cut-off dates counted back
  // from it, the same on every run.
  static inline const vc::Time kNow = vc::Time::from_civil(2026, 6, 1);
};

// The static is built on the first call, by whichever case runs first, and then lives until the
// process ends. Cases reach it before their timing loop, so the long build is not part of a
// measured time. What a case writes to it stays for the cases after it.
BenchCatalogue& catalogue() {
  static BenchCatalogue shared;
  return shared;
}

// Viewer 0 stands for no limits. Call this only after CATALOGUE_OR_SKIP: if the build failed,
// people may be empty, and back() on an empty vector is undefined. The case must also be
// registered with an Arg, since range(0) is read.
int64_t viewer_for(const benchmark::State& state) {
  return state.range(0) == 0 ? 0 : catalogue().c.people.back();
}

// Takes any result that converts to bool and has error().message(). SkipWithError only marks the
// run as failed and does not leave the caller, so a caller must return when this gives true,
// before it dereferences the result.
template <class R>
bool failed(benchmark::State& state, const R& r) {
  if (r) return false;
  state.SkipWithError(r.error().message().c_str());
  return true;
}

// A macro because it has to return from the calling function and leave cat and ctx declared there.
// It expands to several statements, so it belongs at the top of a void function's body, once, and
// never as the sole statement of an unbraced if.
#define CATALOGUE_OR_SKIP(state)            \
  auto& cat = catalogue();                  \
  if (!cat.error.empty()) {                 \
    state.SkipWithError(cat.error.c_str()); \
    return;                                 \
  }                                         \
  const vc::Context ctx

// One page of 100 movie cards in title order, from the middle of the
// library, by the statement alone (the route reads the page from the
// library snapshot: BM_BrowseListMovies in browse_bench.cpp).
void BM_CatalogueMoviesAtOffset(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    // The page starts behind 20,000 others, so the time includes getting past those as well as
    // reading the 100 cards.
    auto page = cat.q->list_movies(ctx, cat.c.movie_library, viewer, 20000, 100);
    if (failed(state, page)) return;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CatalogueMoviesAtOffset)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CatalogueShowPage(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = viewer_for(state);
  for (auto _ : state) {
    // Shows 501 to 600 of the 2,000 in the list's order.
    auto page = cat.q->list_shows(ctx, cat.c.tv_library, viewer, 500, 100);
    if (failed(state, page)) return;
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_CatalogueShowPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The library grid's work for one page of 100 movies at offset 20,000 on
// the path a frame without snapshots takes: every card built, counted,
// filtered and sorted in memory, then cut (no person signed in, so no
// marks). Arg 0 sorts by title, 1 by year. The route as the server runs it
// is BM_BrowseGridTitle in browse_bench.cpp.
void BM_CatalogueGridWithoutSnapshots(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  // Read once outside the loop: the library's own row is input to the work, not part of the time.
  auto lib = cat.q->get_library(ctx, cat.c.movie_library);
  if (failed(state, lib)) return;
  vc::catalogue::GridQuery in;
  // Only the sort key is set, so in.order keeps the default of GridQuery in both cases.
  in.sort = state.range(0) == 0 ? "title" : "year";
  const vc::catalogue::TitleOrder order{.skip = true};
  for (auto _ : state) {
    // The cards are built anew in each iteration because the filter below takes the list by move
    // and leaves nothing to reuse.
    auto items = vc::catalogue::library_items(ctx, *lib, *cat.q, BenchCatalogue::kNow);
    if (failed(state, items)) return;
    // Must come before the filter: the facets count the whole library, and the list is moved away
    // on the next line.
    auto facets = vc::catalogue::facets_of(*items);
    auto kept = vc::catalogue::filter_items_with(std::move(*items), in, nullptr, nullptr);
    vc::catalogue::sort_titles(kept.items, order);
    vc::catalogue::sort_items_order(kept.items, in.sort, in.order, order);
    // The offsets are positions in the list, so they are worked out only after the last sort has
    // fixed the order.
    auto letters = vc::catalogue::letter_offsets(kept.items);
    benchmark::DoNotOptimize(facets);
    benchmark::DoNotOptimize(letters);
    // Stands for the cut: only the page's first card is touched, at zero-based position 20,000, so
    // the list must hold at least 20,001 cards.
    benchmark::DoNotOptimize(kept.items[20000]);
  }
}
BENCHMARK(BM_CatalogueGridWithoutSnapshots)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The home screen's counts and sizes of both libraries.
void BM_CatalogueLibraryCounts(benchmark::State& state) {
  // Registered without an Arg, so viewer_for, which reads range(0), can't be used here.
  CATALOGUE_OR_SKIP(state);
  for (auto _ : state) {
    auto movies = cat.q->count_movie_items(ctx, cat.c.movie_library);
    auto shows = cat.q->count_show_items(ctx, cat.c.tv_library);
    auto msize = cat.q->sum_library_size(ctx, cat.c.movie_library);
    auto tsize = cat.q->sum_library_size(ctx, cat.c.tv_library);
    // All four statements have already run when this is checked, so an iteration's time is their
    // sum; the chain stops at the first failure and reports that one.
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
  // Parsing and building the match text stay outside the loop, so the time is that of the three
  // statements alone. like refers into query, which must therefore outlive the loop.
  const vc::catalogue::SearchQuery query = vc::catalogue::parse_search(typed);
  const std::string match = query.index_match();
  const std::string& like = query.legacy;
  size_t hits = 0;
  for (auto _ : state) {
    auto movies = cat.q->search_movie_titles(ctx, like, match, viewer);
    auto shows = cat.q->search_show_titles(ctx, like, match, viewer);
    auto episodes = cat.q->search_episode_titles(ctx, like, match, viewer);
    if (failed(state, movies) || failed(state, shows) || failed(state, episodes)) return;
    // Overwritten rather than added up, so the counter shows the matches of one search whatever
    // the number of iterations. It lets a reader see that the word really matched, and how many
    // fewer titles the limited person gets.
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
  // Titles from the middle of the lists: with 50,000 movies this is index 25,000, and with 2,000
  // shows the next line takes index 1,000.
  const int64_t movie_id = cat.c.movies[cat.c.movies.size() / 2];
  const int64_t show_id = cat.c.shows[cat.c.shows.size() / 2];
  for (auto _ : state) {
    auto movie = cat.q->get_movie(ctx, movie_id);
    auto files = cat.q->list_movie_files(ctx, movie_id);
    auto show = cat.q->get_show(ctx, show_id);
    auto seasons = cat.q->list_show_seasons(ctx, show_id);
    auto stats = cat.q->get_show_file_stats(ctx, show_id);
    // These checks must stand between the two groups of reads, because the second group
    // dereferences movie and seasons.
    if (failed(state, movie) || failed(state, files) || failed(state, show) ||
        failed(state, seasons) || failed(state, stats))
      return;
    auto versions = cat.q->list_movies_by_tmdb(ctx, movie->tmdb_id);
    if (failed(state, versions)) return;
    // The episodes and files of the first listed season only. front() needs the show to have at
    // least one season.
    auto episodes = cat.q->list_season_episodes(ctx, seasons->front().season.id);
    auto season_files = cat.q->list_season_files(ctx, seasons->front().season.id);
    if (failed(state, episodes) || failed(state, season_files)) return;
    benchmark::DoNotOptimize(episodes);
  }
}
BENCHMARK(BM_CatalogueTitlePage)->Unit(benchmark::kMillisecond);

// The viewing history's statements; arg 0 without limits, arg 1 limited.
int64_t history_viewer(const benchmark::State& state) {
  // Unlike viewer_for, the limited case uses the person who owns the history, so the rows and the
  // limits belong to the same person.
  return state.range(0) == 0 ? 0 : catalogue().history.person;
}

// Counts back from kNow, not from today: 30 days gives 2026-05-02 and 112 days gives 2026-02-09.
// The result is text in the database's time format, as the statements take it.
std::string days_before(int days) {
  return vc::db::format_time(BenchCatalogue::kNow.add(-std::chrono::hours(24 * days)));
}

void BM_HistoryContinueWatchingItems(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  for (auto _ : state) {
    // The first person says whose history is read, the viewer whose limits apply. With arg 0 the
    // same history is read with the limits off, so the two times show what the limits cost.
    auto rows = cat.q->list_continue_watching_items(ctx, cat.history.person, viewer, 20);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryContinueWatchingItems)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryNextEpisodes(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  const std::string since = days_before(112);
  for (auto _ : state) {
    auto rows = cat.q->list_next_episodes(ctx, cat.history.person, since, viewer);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryNextEpisodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryNextUnwatchedEpisode(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  for (auto _ : state) {
    auto row =
        cat.q->next_unwatched_episode(ctx, cat.history.person, cat.history.shows.front(), viewer);
    // Finding no next episode is a valid answer, so kNoRows is let through and the iteration
    // counts. Any other error reaches failed(), which reports it and ends the case.
    if (!row && !row.error().is(vc::db::kNoRows) && failed(state, row)) return;
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_HistoryNextUnwatchedEpisode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryNextEpisodeAfterFile(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  for (auto _ : state) {
    auto row = cat.q->next_episode_after_file(ctx, cat.history.next_file, viewer);
    // As above, a file with no episode after it is an answer and not a failure.
    if (!row && !row.error().is(vc::db::kNoRows) && failed(state, row)) return;
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_HistoryNextEpisodeAfterFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryShowWatchedCounts(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  for (auto _ : state) {
    // The statement takes only the person and no viewer, so there is no limited variant and no
    // Arg.
    auto rows = cat.q->list_show_watched_counts(ctx, cat.history.person);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryShowWatchedCounts)->Unit(benchmark::kMillisecond);

void BM_HistoryShowsWithNewEpisodes(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  // The catalogue's files were added up to 2025-12-28: its last week.
  const std::string since = "2025-12-21T00:00:00.000Z";
  for (auto _ : state) {
    auto rows = cat.q->list_shows_with_new_episodes(ctx, since, cat.history.person, viewer);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryShowsWithNewEpisodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryFollowedArrivals(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  const std::string since = days_before(30);
  for (auto _ : state) {
    // Starting at 0 rather than at a later arrival leaves the range up to latest_arrival at its
    // widest.
    auto rows = cat.q->list_followed_arrivals(ctx, 0, cat.history.latest_arrival, viewer,
                                              cat.history.person, since, 50);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryFollowedArrivals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HistoryNewestFollowedArrivals(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t viewer = history_viewer(state);
  const std::string since = days_before(30);
  for (auto _ : state) {
    // Uses the same date and limit as BM_HistoryFollowedArrivals but no arrival range, so the two
    // times can be set side by side.
    auto rows = cat.q->list_newest_followed_arrivals(ctx, viewer, cat.history.person, since, 50);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_HistoryNewestFollowedArrivals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The library read a visible-set rebuild starts from.
void BM_LimitFiles(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  for (auto _ : state) {
    auto rows = cat.q->list_limit_files(ctx);
    if (failed(state, rows)) return;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LimitFiles)->Unit(benchmark::kMillisecond);

// A rebuild whose decision equals the stored set: the library reads, the
// set's read and the comparison, and no writes.
void BM_VisibleSetUnchangedRebuild(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  const int64_t person = cat.c.people.back();
  // The stored set itself serves as the decision, which makes the two equal from the start.
  // Nothing in the loop writes, so they stay equal in every iteration.
  auto decided = cat.q->list_user_visible_titles(ctx, person);
  if (failed(state, decided)) return;
  // binary_search needs both lists sorted by the same ordering; this one is sorted once, the
  // stored one after each read.
  std::sort(decided->begin(), decided->end());
  for (auto _ : state) {
    // The three lists are read for their cost and checked for errors, but no decision is worked
    // out from them, so the time leaves that step out.
    auto files = cat.q->list_limit_files(ctx);
    auto movies = cat.q->list_limit_movies(ctx);
    auto shows = cat.q->list_limit_shows(ctx);
    if (failed(state, files) || failed(state, movies) || failed(state, shows)) return;
    int64_t writes = 0;
    auto st = cat.q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      // On an error TRY returns from the lambda, and the failure comes out of transaction() as st.
      auto stored = TRY(tx.list_user_visible_titles(ctx, person));
      std::sort(stored.begin(), stored.end());
      // Both directions are needed. With A, B, C decided and B, C, D stored, this loop counts A,
      // which would have to be added, and the next counts D, which would have to be removed: 2
      // writes. Comparing sizes alone would find no difference.
      for (const auto& d : *decided)
        if (!std::binary_search(stored.begin(), stored.end(), d)) ++writes;
      for (const auto& s : stored)
        if (!std::binary_search(decided->begin(), decided->end(), s)) ++writes;
      return vc::ok();
    });
    if (failed(state, st)) return;
    // A difference would mean the loop timed something other than the unchanged case, so the case
    // fails instead of giving a misleading figure.
    if (writes != 0) {
      state.SkipWithError("an unchanged rebuild found a difference");
      return;
    }
  }
}
BENCHMARK(BM_VisibleSetUnchangedRebuild)->Unit(benchmark::kMillisecond);

// The name order of a listing sorted by title: the switch and every stored
// sort title, with 1,000 movies and shows carrying one. The reads go through
// the partial indexes on (id, sort_title) where sort_title is not empty.
void BM_CatalogueLoadTitleOrder(benchmark::State& state) {
  CATALOGUE_OR_SKIP(state);
  // The library may call this function several times while it settles on an iteration count; the
  // static makes the writes happen once per process and before any timing. The sort titles then
  // remain in the shared catalogue.
  static const bool seeded = [&] {
    // Steps of 7 spread the titles through the list: i = 0, 1, 2 take movies 0, 7, 14, and i = 899
    // takes 6,293. With 50,000 movies the remainder never wraps, so all 900 are different.
    for (size_t i = 0; i < 900 && i < cat.c.movies.size(); ++i)
      if (!cat.q->set_movie_sort_title(ctx, "Sort " + std::to_string(i),
                                       cat.c.movies[i * 7 % cat.c.movies.size()]))
        return false;
    for (size_t i = 0; i < 100 && i < cat.c.shows.size(); ++i)
      if (!cat.q->set_show_sort_title(ctx, "Sort " + std::to_string(i), cat.c.shows[i]))
        return false;
    return true;
  }();
  // The outcome is kept too: after one failed write, later calls skip without trying again.
  if (!seeded) {
    state.SkipWithError("could not store the sort titles");
    return;
  }
  for (auto _ : state) {
    auto order = vc::catalogue::load_title_order(ctx, *cat.q, nullptr);
    if (failed(state, order)) return;
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_CatalogueLoadTitleOrder)->Unit(benchmark::kMicrosecond);

}  // namespace

// Everything the Home screen shows in one answer: the hero, Continue
// watching, the newest titles and episodes of every library merged, the
// totals, the first movie and TV library and the latest scan. Built by one
// walk over the libraries in listing order; the first failing step fails
// the whole, never a partial Home.
#pragma once

#include <algorithm>
#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/continue_watching.h"
#include "catalogue/hero.h"
#include "catalogue/json_keys.h"
#include "catalogue/recent_rows.h"
#include "catalogue/screen_row.h"
#include "catalogue/viewing.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class MatchQueries;
class MediaFileQueries;
class OfflineDownloadQueries;
class TitleQueries;
class WatchStateQueries;
}  // namespace vc::db

namespace vc::catalogue {

class CatalogueSnapshots;

// Counts over the whole server; for a limited person the titles and files
// are those they may see, the size still the whole server's.
struct HomeTotals {
  int64_t movies = 0;
  int64_t shows = 0;
  int64_t episodes = 0;
  int64_t files = 0;
  int64_t total_size = 0;
};
BOOST_DESCRIBE_STRUCT(HomeTotals, (), (movies, shows, episodes, files, total_size))

struct HomeData {
  std::optional<HomeHero> hero;
  std::vector<ContinueItem> continue_watching;
  std::optional<int64_t> movie_library_id;  // the first movie library
  std::optional<int64_t> tv_library_id;     // the first TV library
  std::vector<BrowseItem> recently_added_shows;
  std::vector<EpisodeCard> recently_aired;
  std::vector<BrowseItem> recently_added_movies;
  std::vector<BrowseItem> recently_released;
  HomeTotals totals;
  std::optional<Time> last_scanned_at;
  // The drawn rows in the person's order: only with arranged=true.
  std::vector<ScreenRow> rows;
  static constexpr json::FieldOption json_options[] = {
      {"hero", json::kOmitEmpty},          {"movie_library_id", json::kOmitEmpty},
      {"tv_library_id", json::kOmitEmpty}, {"last_scanned_at", json::kOmitEmpty},
      {"rows", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(HomeData, (),
                      (hero, continue_watching, movie_library_id, tv_library_id,
                       recently_added_shows, recently_aired, recently_added_movies,
                       recently_released, totals, last_scanned_at, rows))

// What Home reads beside the database.
struct HomeSources {
  // The libraries' kept counts and sizes; absent: counted per request.
  CatalogueSnapshots* snapshots = nullptr;
  log::Logger log = log::default_logger();
};

// What one Home request is.
struct HomeRequest {
  const Viewing& viewing;
  bool seeing_as = false;  // an admin seeing the server as someone else
  Time now;
  const std::optional<WatchMarks>& marks;
  // Present files per library as the viewer may see them.
  const std::unordered_map<int64_t, int64_t>& present_files;
};

// The statements the home screen is read with: the libraries and their
// figures, the Continue watching row, the recent rows and the hero.
using HomeReads =
    db::Statements<db::BrowseQueries, db::LibraryQueries, db::ContinueWatchingQueries,
                   db::OfflineDownloadQueries, db::WatchStateQueries, db::MatchQueries,
                   db::TitleQueries, db::MediaFileQueries, db::QueryCore>;

Result<HomeData> home_data(const Context& ctx, HomeReads q, const HomeSources& sources,
                           const HomeRequest& r, const RowWants& wants);

// The entries with the greatest key first, equal keys in their order, cut
// to the row limit.
template <class T, class Key>
void newest_first(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(),
                   [&](const T& a, const T& b) { return key(a) > key(b); });
  if (std::cmp_greater(items.size(), kRowLimit)) items.resize(static_cast<size_t>(kRowLimit));
}

// The candidates less every row of a show whose next episode Continue
// watching offers: that show already has its card.
std::vector<HeroCandidate> without_next_shows(std::span<const HeroCandidate> candidates,
                                              std::span<const ContinueItem> continuing);

}  // namespace vc::catalogue

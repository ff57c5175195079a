// A person's watchlists as screens and title pages read them: which titles
// are on one (for the cards' marks), which lists hold a title, and each
// list's summary as the viewer may see it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/viewing.h"
#include "db/media_list_queries.h"
#include "db/statements.h"
#include "db/watchlist_queries.h"

namespace vc::db {
class BrowseQueries;
class ContinueWatchingQueries;
class LibraryQueries;
class PosterQueries;
class ShowFollowQueries;
class WatchStateQueries;
}  // namespace vc::db

namespace vc::catalogue {

struct ListSources;

// The titles on a person's watchlists, keyed "movie/<tmdb id>" or
// "tv/<tmdb id>".
struct Watchlisted {
  std::unordered_set<std::string> keys;
  // media_type "movie" or "tv"; never for a TMDB id of 0 or less.
  bool has(std::string_view media_type, int64_t tmdb_id) const;
};

// Every title on any of the person's watchlists, in one statement; on an
// error, the empty set with it.
Result<Watchlisted> load_watchlisted(const Context& ctx, const db::WatchlistQueries& q,
                                     int64_t person);
// The ids of the person's watchlists that hold the title, by list id.
Result<std::vector<int64_t>> watchlists_holding(const Context& ctx, const db::WatchlistQueries& q,
                                                int64_t person, std::string_view media_type,
                                                int64_t tmdb_id);

// One watchlist's summary.
struct WatchlistView {
  int64_t id = 0;
  std::string name;
  int64_t titles = 0;  // as the viewer may see them, in the library or not
  int64_t in_library = 0;
  bool remove_watched = false;
  std::vector<std::string> posters;  // of its first four titles that have one
  bool contains = false;             // holds the title asked about
  Time created_at;
  Time updated_at;
};

// The title a view is asked about.
struct TitleKey {
  std::string media_type;
  int64_t tmdb_id = 0;
};

// The statements the views are read with: the lists' data (as
// load_list_data reads it) and the saved entries.
using WatchlistViewReads =
    db::Statements<db::WatchStateQueries, db::ContinueWatchingQueries, db::WatchlistQueries,
                   db::LibraryQueries, db::ShowFollowQueries, db::PosterQueries, db::BrowseQueries,
                   db::MediaListQueries>;

// The views of the person's watchlists `lists`, in their order. Costs the
// same few statements however many lists there are; their matches come
// from the sources' caches while those serve.
Result<std::vector<WatchlistView>> watchlist_views(const Context& ctx, WatchlistViewReads q,
                                                   const Viewing& viewing,
                                                   std::span<const db::MediaList> lists,
                                                   const std::optional<TitleKey>& title = {});
Result<std::vector<WatchlistView>> watchlist_views(const Context& ctx, WatchlistViewReads q,
                                                   const Viewing& viewing,
                                                   std::span<const db::MediaList> lists,
                                                   const std::optional<TitleKey>& title,
                                                   const ListSources& sources);

// A watchlist's saved order: by place text (stored time text, so byte order
// is time order) latest first, ties by rank; stable. key(entry) gives
// {place, rank}.
template <class Entry, class Key>
void sort_saved(std::vector<Entry>& entries, Key key) {
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const auto ka = key(a);
    const auto kb = key(b);
    if (ka.first != kb.first) return ka.first > kb.first;
    return ka.second < kb.second;
  });
}

}  // namespace vc::catalogue

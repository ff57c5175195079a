// Media lists as screens show them: each list entry matched to the library
// titles it stands for (by TMDB id, in any library, with a present file),
// the counts of a row's line, and what the viewer's limits hide. Home and
// the library screens, the list routes and the watchlist views all read
// lists through load_list_data, which costs three statements however many
// lists a screen shows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/continue_watching.h"
#include "catalogue/library_lists.h"
#include "catalogue/screen_row.h"
#include "catalogue/viewing.h"
#include "db/media_list_queries.h"
#include "db/statements.h"
#include "db/watchlist_queries.h"

namespace vc::db {
class BrowseQueries;
}

namespace vc::catalogue {

// One library title that one list entry stands for.
struct RankRef {
  int64_t rank = 0;  // the entry's
  bool show = false;
  int64_t id = 0;  // the movie's or show's
  int64_t library_id = 0;
  // Stored time text: when the title was saved to the list or first arrived
  // in the library, whichever is later.
  std::string at;
};

struct ListCounts {
  int64_t entries = 0;
  int64_t in_library = 0;  // for this viewer
  int64_t not_found = 0;   // entries without a TMDB id
};

// One list's matches before any viewer is applied.
struct ListMatches {
  // The list row's fetched_at, "|" and updated_at: a cached copy is good
  // while the row says the same.
  std::string version;
  std::map<std::string, ListCounts, std::less<>> totals;  // by "movie"/"tv"
  std::vector<RankRef> refs;                              // in the list's order
};
// Matches as kept and handed round: shared, never copied per request.
using SharedMatches = std::shared_ptr<const ListMatches>;

// A watchlist's saved entries as last read, with what they were read
// under: the list row's times and the tables' change counters.
struct SavedEntries {
  std::string version;
  std::shared_ptr<const std::vector<db::ListWatchlistEntriesRow>> rows;
};

// The API's list caches: a library's cards, each list's matches, the cards
// by title id and each watchlist's saved entries.
struct ListCaches {
  LibraryItemsCache library;
  GenCache<SharedMatches> matches;
  // Without marks; a row copies the cards it sends.
  GenCache<std::shared_ptr<const BrowseItem>> movie_cards;
  GenCache<std::shared_ptr<const BrowseItem>> show_cards;
  GenCache<SavedEntries> saved_entries;
};

// Watchlist order: each rank keyed by the earliest `at` of its refs, latest
// key first, then rank; the refs of one entry stay together.
void saved_order(std::vector<RankRef>& refs);

// The matches of lists that are not library lists, by list id. A list
// without entries has empty totals and refs.
Result<std::unordered_map<int64_t, SharedMatches>> matches_of(const Context& ctx,
                                                              const db::MediaListQueries& q,
                                                              std::span<const db::MediaList> rows,
                                                              const ListSources& sources = {});

// Matches picked for a screen: they stay in the kept matches they were
// picked from, which the list data holds.
using PickedRefs = std::vector<std::reference_wrapper<const RankRef>>;

// What the list rows of one screen need.
struct ListData {
  std::unordered_map<int64_t, ListCounts> counts;
  // The picked matches of each list, one per entry, in row order; they
  // refer into `matches`.
  std::unordered_map<int64_t, PickedRefs> refs;
  std::unordered_map<int64_t, SharedMatches> matches;  // never null
  // The first cards of each library list (as many as a row shows), in its
  // order, marks laid on; counts holds how many it has.
  std::unordered_map<int64_t, std::vector<BrowseItem>> items;
  std::vector<std::string> media_types;  // "movie" and/or "tv"
  // Preferred when an entry matches titles in several libraries; 0 none.
  int64_t library_id = 0;
  access::Viewer viewer;
  // Only for a limited viewer: ranks whose every match is hidden from them.
  std::unordered_map<int64_t, std::unordered_set<int64_t>> hidden;

  // The refs to show: of the screen's media types, seen by the viewer, one
  // per rank (the preferred library's when it has one); a rank with a ref
  // for which `drop` is true is left out whole. They refer into refs.
  PickedRefs pick(std::span<const RankRef> refs,
                  const std::function<bool(const RankRef&)>& drop = {}) const;
  // The ranks, of the screen's media types, whose every ref the viewer may
  // not see.
  std::unordered_set<int64_t> hidden_ranks(std::span<const RankRef> refs) const;
  bool shows_kind(bool show) const;

  // A copy whose watchlist rows leave out the titles Continue watching
  // already holds; other rows and every count stay as they are. Unchanged
  // when the items name no title.
  ListData without(std::span<const db::MediaList> rows,
                   std::span<const ContinueItem> continuing) const;
};

// A library card with the rank of the list entry it stands for.
struct RankedItem {
  int64_t rank = 0;
  BrowseItem item;
};

// The cards of the lists' first `limit` picked refs (0: all), by list id, in
// their refs' order with the marks laid on; a ref whose title has no card
// (no present file now) is skipped. Two statements however many lists.
Result<std::unordered_map<int64_t, std::vector<RankedItem>>> cards(
    const Context& ctx, const db::BrowseQueries& q, const ListData& data,
    std::span<const int64_t> list_ids, size_t limit, const std::optional<WatchMarks>& marks,
    Time now, const ListSources& sources = {});

// A list's row without cards: id, style, title, See all and source, the
// source named as the service names it (without one, by its kind word).
ScreenRow list_row(const db::MediaList& list, const lists::Service* service = nullptr);
// The line under a list row's title: "18 of 50 · From TMDB", or for a
// watchlist "3 of 5 in your library" (nothing when the library has them all).
std::string list_row_line(const ListCounts& counts, const ScreenRow& row);

// The most cards a list row holds.
inline constexpr size_t kListRowCards = 20;

// The rows of the lists a screen shows, at most 20 cards each, by list id.
// A list with no card the viewer may see has no row; a library list's row
// holds the first 20 of the cards the list data read for it.
Result<std::unordered_map<int64_t, ScreenRow>> list_screen_rows(
    const Context& ctx, const db::BrowseQueries& q, std::span<const db::MediaList> rows,
    const ListData& data, const std::optional<WatchMarks>& marks, Time now,
    const ListSources& sources = {});

// The statements the list data is read with: the person's marks, the
// library lists' cards and the other lists' matches.
using ListReads = db::Statements<db::WatchStateQueries, db::ContinueWatchingQueries,
                                 db::WatchlistQueries, db::LibraryQueries, db::ShowFollowQueries,
                                 db::PosterQueries, db::BrowseQueries, db::MediaListQueries>;

// The list data of the screen's lists for the viewer. Library lists are
// read from their libraries (one read each, the person's marks loaded
// once), every other list matched in three statements.
Result<ListData> load_list_data(const Context& ctx, ListReads q, const Viewing& viewing,
                                std::span<const db::MediaList> rows,
                                std::vector<std::string> media_types, int64_t library_id = 0,
                                const ListSources& sources = {});

}  // namespace vc::catalogue

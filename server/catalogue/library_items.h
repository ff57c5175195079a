// The library grid: one page of a library's movies or shows with its
// unmatched files, sorted and filtered, with what a client needs to draw
// the grid's menus and headers. The whole library is gathered, marked,
// counted, filtered and sorted; only then is the page cut, so totals,
// facets, counts and letters describe the whole list, never the page. Over
// the kept cards that list is kept with their index for the question's
// later pages (catalogue/grid_list.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/grid_records.h"
#include "catalogue/title_order.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class CastQueries;
class ContinueWatchingQueries;
class MatchQueries;
class PosterQueries;
class RelatedQueries;
class ShowFollowQueries;
class TitleQueries;
class WatchStateQueries;
class WatchlistQueries;
}  // namespace vc::db
namespace vc::sorting {
class Articles;
}

namespace vc::catalogue {

class CatalogueSnapshots;

// The matched cards of a movie or TV library in the query's order.
Result<std::vector<BrowseItem>> library_items(const Context& ctx, const db::Library& library,
                                              const db::BrowseQueries& q, Time now);

ItemTotals totals_of(std::span<const BrowseItem> matched, std::span<const BrowseItem> unmatched,
                     const std::unordered_set<int64_t>* followed, Time month_start);
ItemFacets facets_of(std::span<const BrowseItem> items);
// G to NC-17, TV-Y to TV-MA, other ratings by byte order, "unrated" last.
void sort_ratings(std::vector<std::string>& ratings);
// Midnight of the first day of t's month in the server's local time zone.
Time month_start(Time t);

// Sorts in place, stably, by a key in its own direction, reversed by
// "asc" (keys but title) or "desc" (title).
void sort_items_order(std::vector<BrowseItem>& items, std::string_view sort, std::string_view order,
                      const TitleOrder& titles);
// The same order over positions in items: `at` (each position once) is
// put in the order sort_items_order gives the cards at those positions.
void sort_positions_order(std::span<const BrowseItem> items, std::vector<uint32_t>& at,
                          std::string_view sort, std::string_view order, const TitleOrder& titles);
// Each letter's first index in a sorted list (sort titles must be set).
std::vector<LetterOffset> letter_offsets(std::span<const BrowseItem> items);

// What a grid page reads beside the database.
struct GridSources {
  const sorting::Articles* articles = nullptr;  // absent: articles skipped
  // The shared library cards; absent: every call reads the library.
  CatalogueSnapshots* snapshots = nullptr;
};

// The statements a grid page reads: the library's cards, the person's
// marks, the filters' sets and facts, the order by name and the unmatched
// files.
using GridReads = db::Statements<db::BrowseQueries, db::CastQueries, db::LibraryQueries,
                                 db::MatchQueries, db::TitleQueries, db::WatchStateQueries,
                                 db::ContinueWatchingQueries, db::WatchlistQueries,
                                 db::ShowFollowQueries, db::RelatedQueries, db::PosterQueries>;

// One page of the library's grid as the viewing sees it, with the counts,
// facets and letters of the whole filtered list; now decides isNew and
// the month of "added this month".
Result<ItemList> grid_page(const Context& ctx, GridReads q, const GridSources& sources,
                           const Viewing& viewing, const db::Library& library,
                           const GridQuery& query, Time now);

}  // namespace vc::catalogue

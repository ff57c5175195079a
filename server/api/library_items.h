// The library grid: one page of a library's movies or shows with its
// unmatched files, sorted and filtered, with what a client needs to draw
// the grid's menus and headers. The whole library is gathered, marked,
// counted, filtered and sorted; only then is the page cut, so totals,
// facets, counts and letters describe the whole list, never the page.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/browse_cards.h"
#include "api/library_item_records.h"
#include "api/title_order.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/library_queries.h"

namespace vc::db {
class Queries;
}
namespace vc::sorting {
class Articles;
}

namespace vc::api {

class Api;
class CatalogueSnapshots;

// The matched cards of a movie or TV library in the query's order.
Result<std::vector<BrowseItem>> library_items(const Context& ctx, const db::Library& library,
                                              const db::Queries& q, Time now);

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
// Each letter's first index in a sorted list (sort titles must be set).
std::vector<LetterOffset> letter_offsets(std::span<const BrowseItem> items);

// What the rows area uses; queries is absent only in a frame built for its
// document, and then the operations answer 503.
struct RowsDeps {
  const db::Queries* queries = nullptr;
  Clock& clock = system_clock();
  const sorting::Articles* articles = nullptr;  // absent: articles skipped
  // The shared library cards; absent: every request reads the library.
  CatalogueSnapshots* snapshots = nullptr;
};

// The grid operation (Home and the library rows join it later).
void register_rows(Api& api, const RowsDeps& d);

}  // namespace vc::api

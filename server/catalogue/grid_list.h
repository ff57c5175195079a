// A library grid's whole list as one request worked it out over a set of
// cards (catalogue/library_items_index.h): its order with the filters
// applied, and the totals, facets, counts and letters that describe it,
// with everything it was worked out from. A later page of the same list
// (the same question, marks, view and unmatched cards) cuts this list
// instead of passing over every card again; it is kept with the index, so
// it goes when the cards are built again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "catalogue/grid_records.h"

namespace vc::catalogue {

struct UnmatchedCards;

struct GridList {
  // What the list was worked out from.
  GridQuery query;              // its page (offset, limit) zeroed
  std::vector<uint64_t> marks;  // the marked cards' positions << 8 | their mark bits
  std::shared_ptr<const std::vector<bool>> visible;  // null: every card
  std::weak_ptr<const UnmatchedCards> unmatched;
  std::optional<std::vector<int64_t>> followed;  // sorted
  Time month;                                    // the start of "added this month"
  bool skip = false;                             // articles skipped in titles

  // The list: positions of matched cards, or of unmatched cards in the
  // shared list with kUnmatched set.
  static constexpr uint32_t kUnmatched = 0x80000000u;
  std::vector<uint32_t> entries;
  ItemTotals totals;
  ItemFacets facets;
  std::optional<std::vector<LetterOffset>> letters;
  std::map<std::string, int64_t> genre_counts;
  std::map<std::string, int64_t> content_rating_counts;

  size_t bytes() const;
};

// Whether two questions ask for the same list, whatever their pages.
bool same_list(const GridQuery& a, const GridQuery& b);

}  // namespace vc::catalogue

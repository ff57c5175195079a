// A library grid's whole list as one request worked it out over a set of
// cards (catalogue/library_items_index.h): its order with the filters
// applied, and the totals, facets, counts and letters that describe it,
// with everything it was worked out from. A later page of the same list
// (the same question, marks, view and unmatched cards, before a show
// card's arrival stops being new) cuts this list
// instead of passing over every card again; it is kept with the index, so
// it goes when the cards are built again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/grid_records.h"

namespace vc::catalogue {

struct UnmatchedCards;

struct GridList {
  // What the list was worked out from.
  GridQuery query;  // its page (offset, limit) zeroed
  // The marks: whether there were any, the person's movie states as kept
  // (shared while nobody's watch state changes), the show counts.
  bool marked = false;
  std::weak_ptr<const MovieStates> movie_states;
  std::unordered_map<int64_t, int64_t> shows, new_shows;
  // When it was worked out, and when a show card stops counting as newly
  // arrived: the list holds from the one until before the other.
  Time made_at, until;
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

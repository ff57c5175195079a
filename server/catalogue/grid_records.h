// The library grid's question and page as plain records: what the grid
// is asked (sort, filters, page) and the page with the counts that
// describe the whole list.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/browse_cards.h"
#include "catalogue/json_keys.h"

namespace vc::catalogue {

// A field at its zero value asks nothing; the values are those the edge
// has already checked.
struct GridQuery {
  std::string sort = "title";  // title, added, year, rating, released, runtime or aired
  std::string order;           // "", "asc" or "desc"
  std::string filter;          // one named filter
  std::vector<std::string> filters;
  std::vector<std::string> content_rating;
  int64_t collection = 0;  // a TMDB collection id
  std::string genre;
  int64_t decade = 0;
  std::string q;  // title contains (any case)
  int64_t runtime_min = 0;
  int64_t runtime_max = 0;
  std::vector<int64_t> people;
  std::vector<std::string> genres;
  int64_t year_from = 0;
  int64_t year_to = 0;
  int64_t limit = 100;
  int64_t offset = 0;
};

struct ItemFacets {
  std::vector<std::string> genres;
  std::vector<int64_t> decades;
  std::vector<std::string> content_ratings;
};
BOOST_DESCRIBE_STRUCT(ItemFacets, (), (genres, decades, content_ratings))

struct ItemTotals {
  int64_t items = 0;
  int64_t episodes = 0;
  int64_t continuing = 0;
  int64_t unmatched = 0;
  int64_t total_size = 0;
  int64_t unwatched = 0;
  int64_t in_progress = 0;
  int64_t new_episodes = 0;
  int64_t following = 0;
  int64_t added_this_month = 0;
};
BOOST_DESCRIBE_STRUCT(ItemTotals, (),
                      (items, episodes, continuing, unmatched, total_size, unwatched, in_progress,
                       new_episodes, following, added_this_month))

struct LetterOffset {
  std::string letter;
  int64_t offset = 0;
  friend bool operator==(const LetterOffset&, const LetterOffset&) = default;
};
BOOST_DESCRIBE_STRUCT(LetterOffset, (), (letter, offset))

struct ItemList {
  std::vector<BrowseItem> items;
  int64_t total = 0;
  int64_t limit = 0;
  int64_t offset = 0;
  ItemFacets facets;
  ItemTotals totals;
  std::optional<std::vector<LetterOffset>> letters;  // sort "title" with items only
  std::map<std::string, int64_t> genre_counts;
  std::map<std::string, int64_t> content_rating_counts;
  static constexpr json::FieldOption json_options[] = {{"letters", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ItemList, (),
                      (items, total, limit, offset, facets, totals, letters, genre_counts,
                       content_rating_counts))

}  // namespace vc::catalogue

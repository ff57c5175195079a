// The request and reply of the library grid (GET /api/libraries/{id}/items).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/browse_cards.h"
#include "api/schema.h"

namespace vc::api {

// Used twice: as the rule for filter, and split at the bars by the listLibraryItems handler to
// check each entry of filters. A name added here is accepted in both places.
inline constexpr std::string_view kNamedFilters =
    "continuing|ended|4k|hdr|unwatched|inProgress|following|watched";

// The initial values are what a request gets when it leaves a parameter out: the first 100 items
// by title.
struct ItemsInput {
  int64_t id = 0;
  std::string sort = "title";
  std::string order;
  std::string filter;
  // The rule below bounds only the number of entries; the names are checked in the handler, which
  // answers 422 for an unknown one.
  std::vector<std::string> filters;
  std::vector<std::string> content_rating;
  // 0 means no collection was asked for, and the handler then skips the query for its movies.
  int64_t collection = 0;
  std::string genre;
  int64_t decade = 0;
  std::string q;
  int64_t runtime_min = 0;
  int64_t runtime_max = 0;
  std::vector<int64_t> people;
  std::vector<std::string> genres;
  int64_t year_from = 0;
  int64_t year_to = 0;
  // The handler casts limit and offset to size_t. The minimums in the rules keep out negative
  // numbers, which would become huge ones.
  int64_t limit = 100;
  int64_t offset = 0;

  // Each person and each list entry costs work per request: lists are
  // bounded.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "sort", .one_of = "title|added|year|rating|released|runtime|aired"},
      {.member = "order",
       .one_of = "|asc|desc",
       .doc = "Empty: the key's own direction (A to Z, else newest or most first)."},
      {.member = "filter", .one_of = kNamedFilters},
      {.member = "filters",
       .max_items = 50,
       .doc = "More named filters, each one of those of filter; an item must meet all."},
      {.member = "content_rating",
       .max_items = 50,
       .doc = "Content ratings to keep, as facets.contentRatings names them."},
      {.member = "collection", .minimum = 0, .doc = "A TMDB collection id."},
      {.member = "genre", .doc = "One genre an item must have (any case; not trimmed)."},
      {.member = "decade", .doc = "First year of a decade, such as 1990."},
      {.member = "q", .doc = "Title contains (any case)."},
      {.member = "runtime_min", .minimum = 0},
      {.member = "runtime_max", .minimum = 0},
      {.member = "people", .max_items = 50, .doc = "TMDB person ids that must all be billed."},
      {.member = "genres", .max_items = 50},
      {.member = "year_from", .minimum = 0},
      {.member = "year_to", .minimum = 0},
      {.member = "limit", .minimum = 1, .maximum = 1000},
      {.member = "offset", .minimum = 0},
  };
};
// Boost.Describe knows only the members listed, so a new field has to be named here as well.
BOOST_DESCRIBE_STRUCT(ItemsInput, (),
                      (id, sort, order, filter, filters, content_rating, collection, genre, decade,
                       q, runtime_min, runtime_max, people, genres, year_from, year_to, limit,
                       offset))

struct ItemFacets {
  // Filled from the whole library before the request's filters, so the menus keep offering what
  // the current filter leaves out.
  std::vector<std::string> genres;
  // Newest decade first.
  std::vector<int64_t> decades;
  std::vector<std::string> content_ratings;
};
BOOST_DESCRIBE_STRUCT(ItemFacets, (), (genres, decades, content_ratings))

struct ItemTotals {
  // Matched cards only; unmatched ones are counted in unmatched, though their size is part of
  // total_size.
  int64_t items = 0;
  int64_t episodes = 0;
  int64_t continuing = 0;
  int64_t unmatched = 0;
  int64_t total_size = 0;
  int64_t unwatched = 0;
  // A subset of unwatched, not a separate group: such an item is counted in both.
  int64_t in_progress = 0;
  int64_t new_episodes = 0;
  // Stays 0 outside TV libraries.
  int64_t following = 0;
  int64_t added_this_month = 0;
};
BOOST_DESCRIBE_STRUCT(ItemTotals, (),
                      (items, episodes, continuing, unmatched, total_size, unwatched, in_progress,
                       new_episodes, following, added_this_month))

struct LetterOffset {
  std::string letter;
  // An index into the whole filtered list, not the page, so it can be sent back as the offset of a
  // request with the same sort and filters.
  int64_t offset = 0;
  friend bool operator==(const LetterOffset&, const LetterOffset&) = default;
};
BOOST_DESCRIBE_STRUCT(LetterOffset, (), (letter, offset))

struct ItemList {
  std::vector<BrowseItem> items;
  // Items left after filtering, before the page is cut.
  int64_t total = 0;
  int64_t limit = 0;
  // Echoes the request, even when it lies past the end and items is empty.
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

}  // namespace vc::api

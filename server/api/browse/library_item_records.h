// The request of the library grid (GET /api/libraries/{id}/items); its
// reply is the catalogue's page as it is.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "catalogue/grid_records.h"

namespace vc::api {

// The alternatives are separated by bars and compared as written, so 4k and inProgress keep this
// spelling. The rule for filter takes its choices from here; a new named filter starts with this
// list.
inline constexpr std::string_view kNamedFilters =
    "continuing|ended|4k|hdr|unwatched|inProgress|following|watched";

struct ItemsInput {
  int64_t id = 0;
  std::string sort = "title";
  // The leading bar in this member's rule admits the empty string beside asc and desc, so the
  // default passes its own check.
  std::string order;
  std::string filter;
  std::vector<std::string> filters;
  std::vector<std::string> content_rating;
  // A plain integer, not an optional: leaving the parameter out and sending 0 look the same to the
  // handler. The same holds for the runtime and year bounds, whose rules also start at 0.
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
  // Bounded to 1 through 1000 by its rule. With limit 100 and offset 200 a request asks for the
  // third page of a hundred.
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
// Boost.Describe reflects just these names; keep them in step with the struct and its rules when a
// field comes or goes.
BOOST_DESCRIBE_STRUCT(ItemsInput, (),
                      (id, sort, order, filter, filters, content_rating, collection, genre, decade,
                       q, runtime_min, runtime_max, people, genres, year_from, year_to, limit,
                       offset))

}  // namespace vc::api

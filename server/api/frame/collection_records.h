// The records of a movie library's TMDB collections.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/library_records.h"
#include "api/frame/schema.h"
#include "api/frame/title_records.h"
#include "catalogue/browse_cards.h"
#include "integrations/request_states.h"

namespace vc::api {

struct CollectionInput {
  int64_t id = 0;
  int64_t collection_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "collection_id", .in = In::Path, .doc = "The TMDB collection"}};
};
BOOST_DESCRIBE_STRUCT(CollectionInput, (), (id, collection_id))

struct LibraryCollection {
  int64_t id = 0;
  std::string name;
  int64_t count = 0;
  int64_t total = 0;
  std::string poster_path;
  std::string backdrop_path;
  int64_t first_year = 0;
  int64_t last_year = 0;
  static constexpr json::FieldOption json_options[] = {{"total", json::kOmitEmpty},
                                                       {"poster_path", json::kOmitEmpty},
                                                       {"backdrop_path", json::kOmitEmpty},
                                                       {"first_year", json::kOmitEmpty},
                                                       {"last_year", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(LibraryCollection, (),
                      (id, name, count, total, poster_path, backdrop_path, first_year, last_year))

struct LibraryCollections {
  std::vector<LibraryCollection> items;
};
BOOST_DESCRIBE_STRUCT(LibraryCollections, (), (items))

// The API's rules of a season one may request.
template <>
struct ApiFieldsOf<integrations::RequestableSeason> {
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .one_of = "available|partial|requested|unaired|missing"}};
};

// The API's rules of a title one may request: a collection page's missing
// films, the request search and look-up, and the AI features' offers.
template <>
struct ApiFieldsOf<integrations::Requestable> {
  static constexpr FieldRule api_fields[] = {
      {.member = "media_type", .one_of = "movie|tv"},
      {.member = "state", .one_of = "requestable|requested|downloading|available"},
      {.member = "movie_id", .doc = "The library's movie, when it has one."},
      {.member = "show_id", .doc = "The library's show, when it has one."},
      {.member = "request", .doc = "The newest open request."},
      {.member = "watchlisted", .doc = "It is on one of the signed-in person's watchlists."}};
};
using Requestable = integrations::Requestable;

struct LibraryCollectionDetail : LibraryCollection {
  std::vector<catalogue::BrowseItem> movies;
  std::vector<Requestable> missing;
};
BOOST_DESCRIBE_STRUCT(LibraryCollectionDetail, (LibraryCollection),
                      (id, name, count, total, poster_path, backdrop_path, first_year, last_year,
                       movies, missing))

}  // namespace vc::api

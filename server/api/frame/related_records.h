// The records of a cast member's page and of the rows at the end of a
// title's page.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "catalogue/browse_cards.h"

namespace vc::api {

struct PersonInput {
  int64_t person_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "person_id", .in = In::Path, .minimum = 1, .doc = "The TMDB person"}};
};
BOOST_DESCRIBE_STRUCT(PersonInput, (), (person_id))

struct RelatedInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The catalogue row id of the title"}};
};
BOOST_DESCRIBE_STRUCT(RelatedInput, (), (id))

// A card's options and the part the person plays, left out when empty.
inline constexpr auto kPersonTitleOptions = [] {
  std::array<json::FieldOption, std::size(catalogue::BrowseItem::json_options) + 1> out{};
  size_t i = 0;
  for (const auto& o : catalogue::BrowseItem::json_options) out[i++] = o;
  out[i] = {"character", json::kOmitEmpty};
  return out;
}();

// A browse card with the parts the person plays in that title, joined " / ".
struct PersonTitle : catalogue::BrowseItem {
  std::string character;
  static constexpr auto json_options = kPersonTitleOptions;
};
BOOST_DESCRIBE_STRUCT(PersonTitle, (catalogue::BrowseItem),
                      (kind, id, tmdb_id, watchlisted, library_id, title, sort_title, year,
                       overview, genres, rating, lead_rating, content_rating, poster_path,
                       backdrop_path, quality, hdr, added_at, is_new, total_size, subtitle,
                       episode_id, season_number, watched, progress, file_count, runtime_min,
                       release_date, episode_count, status, last_air_date, next_air_date,
                       unwatched_count, new_episode_count, season_count, added, file_name,
                       library_type, reason, character))

// Both the API's and the catalogue's key rules would apply; they agree.
constexpr json::KeyCase json_key_case(const PersonTitle*) {
  return json::KeyCase::LowerCamel;
}

struct PersonDetail {
  int64_t person_id = 0;
  std::string name;
  std::string profile_path;
  std::vector<PersonTitle> movies;  // newest first
  std::vector<PersonTitle> shows;
  static constexpr json::FieldOption json_options[] = {{"profile_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(PersonDetail, (), (person_id, name, profile_path, movies, shows))

// One row at the end of a title's page.
struct RelatedRow {
  std::string id;     // "collection" or "similar"
  std::string style;  // "poster"
  std::string title;
  std::vector<catalogue::BrowseItem> items;
};
BOOST_DESCRIBE_STRUCT(RelatedRow, (), (id, style, title, items))

struct RelatedRows {
  std::vector<RelatedRow> rows;
};
BOOST_DESCRIBE_STRUCT(RelatedRows, (), (rows))

}  // namespace vc::api

// What a media file's name says about it, as stored with each file. The
// scanner compares the stored text with a fresh parse byte for byte, so the
// JSON form (vc::json::encode) must stay exactly as declared here: compact,
// fields in this order, empty fields left out except kind and title.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vc::parser {

// The stored guess has lower camel case keys.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

enum class Kind { Movie, Episode, Unknown };
BOOST_DESCRIBE_ENUM(Kind, Movie, Episode, Unknown)

struct Guess {
  parser::Kind kind = parser::Kind::Unknown;
  std::string title;          // written also when empty
  std::optional<int> year;    // release year
  std::optional<int> season;  // 0 is the specials season and is written
  std::vector<int> episodes;  // rising order
  std::string episode_title;
  std::string air_date;          // 2020-03-05
  std::string air_date_alt;      // month-day reading when it differs from air_date
  std::string file_title;        // the file's own title when Title came from a folder
  std::optional<int> file_year;  // the file's own year when it differs
  int64_t tmdb_id = 0;
  int64_t tvdb_id = 0;
  std::string imdb_id;            // lower case: tt and digits
  std::string resolution;         // 2160p, 1080p, 1080i, 720p, 576p or 480p
  std::string source;             // BluRay, WEB-DL, … or the word as written
  std::vector<std::string> tags;  // upper case, then at most one "group:" entry

  bool operator==(const Guess&) const = default;

  static constexpr json::FieldOption json_options[] = {
      {"year", json::kOmitEmpty},       {"season", json::kOmitEmpty},
      {"episodes", json::kOmitEmpty},   {"episode_title", json::kOmitEmpty},
      {"air_date", json::kOmitEmpty},   {"air_date_alt", json::kOmitEmpty},
      {"file_title", json::kOmitEmpty}, {"file_year", json::kOmitEmpty},
      {"tmdb_id", json::kOmitEmpty},    {"tvdb_id", json::kOmitEmpty},
      {"imdb_id", json::kOmitEmpty},    {"resolution", json::kOmitEmpty},
      {"source", json::kOmitEmpty},     {"tags", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Guess, (),
                      (kind, title, year, season, episodes, episode_title, air_date, air_date_alt,
                       file_title, file_year, tmdb_id, tvdb_id, imdb_id, resolution, source, tags))

}  // namespace vc::parser

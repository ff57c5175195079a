// Scoring catalogue search results against the titles read from a file's
// name, best first.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace vc::metadata {

// Candidates have lower camel case keys, as clients read them.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// One catalogue title offered for a file, as stored with the file and shown
// to admins. The last three fields explain the score and are not stored.
struct Candidate {
  int64_t tmdb_id = 0;
  std::string title;
  int year = 0;  // 0 when unknown
  std::string overview;
  std::string poster_path;
  double score = 0;     // 0 to 1, three decimals
  std::string country;  // a show's first origin country

  double title_sim = 0;     // title similarity of the reading that scored best
  double year_sim = 0;      // its year score
  bool year_known = false;  // whether that reading had a year

  static constexpr json::FieldOption json_options[] = {
      {"year", json::kOmitEmpty},
      {"overview", json::kOmitEmpty},
      {"poster_path", json::kOmitEmpty},
      {"country", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Candidate, (), (tmdb_id, title, year, overview, poster_path, score, country))

// One search result ready for ranking.
struct ScoreInput : Candidate {
  std::string original_title;
  double popularity = 0;
  std::vector<std::string> countries;  // a show's origin countries
};

// A title read from a name, with its year when the name gave one.
struct Reading {
  std::string title;
  std::optional<int> year;
};

// Scores every input against the readings (the best reading counts), adds
// the country bonus and a small popularity tie-break, and sorts best first,
// keeping the input order among equal scores.
std::vector<Candidate> rank(std::span<const Reading> readings, std::string_view country,
                            std::span<const ScoreInput> inputs);

}  // namespace vc::metadata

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

// One catalogue title offered for a file, as stored with the file and shown
// to admins. The last three fields explain the score and are not stored.
struct Candidate {
  int64_t TMDBID = 0;
  std::string Title;
  int Year = 0;  // 0 when unknown
  std::string Overview;
  std::string PosterPath;
  double Score = 0;     // 0 to 1, three decimals
  std::string Country;  // a show's first origin country

  double titleSim = 0;     // title similarity of the reading that scored best
  double yearSim = 0;      // its year score
  bool yearKnown = false;  // whether that reading had a year

  static constexpr json::FieldOption json_options[] = {
      {"TMDBID", 0, "tmdbId"},
      {"Title", 0, "title"},
      {"Year", json::kOmitEmpty, "year"},
      {"Overview", json::kOmitEmpty, "overview"},
      {"PosterPath", json::kOmitEmpty, "posterPath"},
      {"Score", 0, "score"},
      {"Country", json::kOmitEmpty, "country"},
  };
};
BOOST_DESCRIBE_STRUCT(Candidate, (), (TMDBID, Title, Year, Overview, PosterPath, Score, Country))

// One search result ready for ranking.
struct scoreInput : Candidate {
  std::string OriginalTitle;
  double Popularity = 0;
  std::vector<std::string> Countries;  // a show's origin countries
};

// A title read from a name, with its year when the name gave one.
struct reading {
  std::string title;
  std::optional<int> year;
};

// Scores every input against the readings (the best reading counts), adds
// the country bonus and a small popularity tie-break, and sorts best first,
// keeping the input order among equal scores.
std::vector<Candidate> rank(std::span<const reading> readings, std::string_view country,
                            std::span<const scoreInput> inputs);

}  // namespace vc::metadata

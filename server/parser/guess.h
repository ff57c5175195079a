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

enum class Kind { movie, episode, unknown };
BOOST_DESCRIBE_ENUM(Kind, movie, episode, unknown)

struct Guess {
  parser::Kind Kind = parser::Kind::unknown;
  std::string Title;          // written also when empty
  std::optional<int> Year;    // release year
  std::optional<int> Season;  // 0 is the specials season and is written
  std::vector<int> Episodes;  // rising order
  std::string EpisodeTitle;
  std::string AirDate;          // 2020-03-05
  std::string AirDateAlt;       // month-day reading when it differs from AirDate
  std::string FileTitle;        // the file's own title when Title came from a folder
  std::optional<int> FileYear;  // the file's own year when it differs
  int64_t TMDBID = 0;
  int64_t TVDBID = 0;
  std::string IMDBID;             // lower case: tt and digits
  std::string Resolution;         // 2160p, 1080p, 1080i, 720p, 576p or 480p
  std::string Source;             // BluRay, WEB-DL, … or the word as written
  std::vector<std::string> Tags;  // upper case, then at most one "group:" entry

  bool operator==(const Guess&) const = default;

  static constexpr json::FieldOption json_options[] = {
      {"Kind", 0, "kind"},
      {"Title", 0, "title"},
      {"Year", json::kOmitEmpty, "year"},
      {"Season", json::kOmitEmpty, "season"},
      {"Episodes", json::kOmitEmpty, "episodes"},
      {"EpisodeTitle", json::kOmitEmpty, "episodeTitle"},
      {"AirDate", json::kOmitEmpty, "airDate"},
      {"AirDateAlt", json::kOmitEmpty, "airDateAlt"},
      {"FileTitle", json::kOmitEmpty, "fileTitle"},
      {"FileYear", json::kOmitEmpty, "fileYear"},
      {"TMDBID", json::kOmitEmpty, "tmdbId"},
      {"TVDBID", json::kOmitEmpty, "tvdbId"},
      {"IMDBID", json::kOmitEmpty, "imdbId"},
      {"Resolution", json::kOmitEmpty, "resolution"},
      {"Source", json::kOmitEmpty, "source"},
      {"Tags", json::kOmitEmpty, "tags"},
  };
};
BOOST_DESCRIBE_STRUCT(Guess, (),
                      (Kind, Title, Year, Season, Episodes, EpisodeTitle, AirDate, AirDateAlt,
                       FileTitle, FileYear, TMDBID, TVDBID, IMDBID, Resolution, Source, Tags))

}  // namespace vc::parser

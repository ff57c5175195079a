// Requests and answers of the repairs an admin makes to whole titles and
// seasons: rematching a show or movie, and season line-ups.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/json.h"
#include "metadata/hand_match.h"

namespace vc::api {

// Neither number comes from a body: id is taken from the path and tmdb_id from the query, where it
// must be present and at least 1.
struct RematchPreviewInput {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The show or the movie"},
      {.member = "tmdb_id",
       .in = In::Query,
       .required = true,
       .minimum = 1,
       .doc = "The TMDB show or movie to move to."}};
};
// Boost.Describe sees just the members listed here, while api_fields names them by string, so a
// renamed or added member has to be changed in both places.
BOOST_DESCRIBE_STRUCT(RematchPreviewInput, (), (id, tmdb_id))

struct RematchBody {
  int64_t tmdb_id = 0;
  // The optional keeps a client that said nothing apart from one that sent false.
  std::optional<bool> remember;
  static constexpr FieldRule api_fields[] = {
      {.member = "tmdb_id", .minimum = 1, .doc = "The TMDB show or movie to move to."},
      {.member = "remember",
       .optional = true,
       .doc = "Use it for new files in the files' shared folder."}};
};
BOOST_DESCRIBE_STRUCT(RematchBody, (), (tmdb_id, remember))

struct RematchInput {
  int64_t id = 0;
  // The rules below cover id alone; the limits on the body's fields stand in RematchBody.
  RematchBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The show or the movie"}};
};
BOOST_DESCRIBE_STRUCT(RematchInput, (), (id, body))

struct SuggestLineUpsBody {
  // LineUpFilesBody sets the same cap of 5000, so a change to one limit should be carried to the
  // other and to both doc texts.
  std::vector<int64_t> file_ids;
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids", .max_items = 5000, .doc = "1 to 5000 files of this library."},
      {.member = "tmdb_id", .minimum = 1, .doc = "The TMDB show the files' folder is matched to."}};
};
BOOST_DESCRIBE_STRUCT(SuggestLineUpsBody, (), (file_ids, tmdb_id))

struct SuggestLineUpsInput {
  int64_t id = 0;
  SuggestLineUpsBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(SuggestLineUpsInput, (), (id, body))

struct SeasonLineUpList {
  // The list is wrapped in a record, so the answer has a named member and can gain others beside
  // it.
  std::vector<metadata::SeasonLineUp> seasons;
};
BOOST_DESCRIBE_STRUCT(SeasonLineUpList, (), (seasons))

// Files and the rule to place them by; every rule number is at least 1.
struct LineUpFilesBody {
  std::vector<int64_t> file_ids;
  // This record's rules bound file_ids alone and say nothing about the season rule's own numbers.
  metadata::SeasonRule rule;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids", .max_items = 5000, .doc = "1 to 5000 files of this library."}};
};
BOOST_DESCRIBE_STRUCT(LineUpFilesBody, (), (file_ids, rule))

struct PreviewLineUpInput {
  int64_t id = 0;
  LineUpFilesBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(PreviewLineUpInput, (), (id, body))

struct MatchSeasonsBody {
  // Each entry pairs its own files with its own rule, so one request can carry several rules. With
  // both caps reached that is 100 times 5000, or 500,000 file ids.
  std::vector<LineUpFilesBody> line_ups;
  std::optional<bool> remember;
  static constexpr FieldRule api_fields[] = {
      {.member = "line_ups", .max_items = 100, .doc = "1 to 100 line-ups."},
      {.member = "remember",
       .optional = true,
       .doc = "Use each line-up for new files of its season in the files' shared folder."}};
};
BOOST_DESCRIBE_STRUCT(MatchSeasonsBody, (), (line_ups, remember))

struct MatchSeasonsInput {
  int64_t id = 0;
  MatchSeasonsBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(MatchSeasonsInput, (), (id, body))

struct RememberedSeasonLineUp {
  std::string folder;  // the show folder, relative to the library
  metadata::SeasonRule rule;
  std::optional<int64_t> show_id;  // the library's show with the rule's TMDB id
  std::string show_title;
  // Both show fields are dropped when empty, so an entry without a matching show in the library
  // can go out with its folder and rule alone.
  static constexpr json::FieldOption json_options[] = {{"show_id", json::kOmitEmpty},
                                                       {"show_title", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(RememberedSeasonLineUp, (), (folder, rule, show_id, show_title))

struct RememberedSeasonLineUpList {
  std::vector<RememberedSeasonLineUp> items;
};
BOOST_DESCRIBE_STRUCT(RememberedSeasonLineUpList, (), (items))

struct ForgetLineUpInput {
  int64_t id = 0;
  std::string folder;
  // Together with folder, the two start numbers tell which line-up is meant. Their default of 0
  // lies below the minimum of 1, so it cannot pass for a value the client sent.
  int64_t from_season = 0;
  int64_t from_episode = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "folder",
       .in = In::Query,
       .required = true,
       .min_length = 1,
       .doc = "The show folder, relative to the library."},
      {.member = "from_season", .in = In::Query, .required = true, .minimum = 1},
      {.member = "from_episode", .in = In::Query, .required = true, .minimum = 1}};
};
BOOST_DESCRIBE_STRUCT(ForgetLineUpInput, (), (id, folder, from_season, from_episode))

}  // namespace vc::api

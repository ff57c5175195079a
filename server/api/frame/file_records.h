// Records of the file routes: a library's file list, one file, TMDB
// candidates for a file or a library, a hand match, and the group routes of
// unmatched files (their groups, a line-up, matching and ignoring a set).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "api/frame/title_records.h"
#include "catalogue/unmatched_groups.h"
#include "metadata/hand_match.h"
#include "metadata/ranking.h"

namespace vc::api {

// The filters are optional so that a parameter left out stays distinct from one that was given. An
// absent limit or offset also arrives as empty, and the handler has to put in the default that the
// rule's text promises.
struct ListFilesInput {
  int64_t id = 0;
  std::optional<std::string> status;
  std::optional<std::string> match;
  std::optional<std::string> probe;
  std::optional<std::string> q;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  // Each rule names its field by a string, so renaming a member means changing its rule and its
  // describe line as well. The values of one_of are separated by a bar: status accepts "present"
  // or "missing". A limit of 500 is within the bounds, 0 and 501 are not.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "status", .in = In::Query, .one_of = "present|missing"},
      {.member = "match", .in = In::Query, .one_of = "pending|matched|unmatched|failed"},
      {.member = "probe",
       .in = In::Query,
       .one_of = "failed",
       .doc = "Only the files FFprobe could not read."},
      {.member = "q",
       .in = In::Query,
       .max_length = 200,
       .doc = "Words in the file's path, in order, any case."},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 500, .doc = "Default 100."},
      {.member = "offset", .in = In::Query, .minimum = 0}};
};
// Boost.Describe knows only the members named here. A new field must be added to this list, or
// code that walks the struct by reflection will not see it.
BOOST_DESCRIBE_STRUCT(ListFilesInput, (), (id, status, match, probe, q, limit, offset))

struct MediaFileList {
  std::vector<MediaFile> items;
  int64_t total = 0;
  // Plain numbers, unlike the optional ones in the request, so the answer always states a limit
  // and an offset even when the client sent none.
  int64_t limit = 0;
  int64_t offset = 0;
  int64_t unreadable = 0;  // present files of the library FFprobe could not read
};
BOOST_DESCRIBE_STRUCT(MediaFileList, (), (items, total, limit, offset, unreadable))

struct FileIdInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The media file"}};
};
BOOST_DESCRIBE_STRUCT(FileIdInput, (), (id))

struct SearchCandidatesInput {
  int64_t id = 0;
  // May be left out, because a file has a parsed title to fall back on; the search over a whole
  // library below has none and requires its text.
  std::optional<std::string> q;
  std::optional<int64_t> year;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The media file"},
      {.member = "q",
       .in = In::Query,
       .doc = "The title to search for; by default the parsed title."},
      {.member = "year", .in = In::Query, .minimum = 1800}};
};
BOOST_DESCRIBE_STRUCT(SearchCandidatesInput, (), (id, q, year))

struct CandidateList {
  std::vector<metadata::Candidate> items;
};
BOOST_DESCRIBE_STRUCT(CandidateList, (), (items))

struct ApplyMatchBody {
  // The id's meaning depends on the kind of library, so the same number can name a movie in one
  // and a show in another. The default 0 lies below the minimum of 1 and is not a usable id.
  int64_t tmdb_id = 0;
  std::optional<int64_t> season;
  // An optional list keeps two cases apart: no list at all, where the file name decides, and a
  // list that was sent, even an empty one.
  std::optional<std::vector<int64_t>> episodes;
  static constexpr FieldRule api_fields[] = {
      {.member = "tmdb_id",
       .minimum = 1,
       .doc = "A TMDB movie id in movie libraries, a show id in TV libraries."},
      {.member = "season", .optional = true, .doc = "By default what the file name says."},
      {.member = "episodes", .optional = true, .doc = "By default what the file name says."}};
};
BOOST_DESCRIBE_STRUCT(ApplyMatchBody, (), (tmdb_id, season, episodes))

struct ApplyMatchInput {
  int64_t id = 0;
  // The JSON body is a struct of its own with its own rules, while the id beside it comes from the
  // path. The line-up, match and ignore inputs further down have the same shape.
  ApplyMatchBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(ApplyMatchInput, (), (id, body))

struct LibraryCandidatesInput {
  int64_t id = 0;
  // A plain string instead of an optional one, as the rule makes it required with at least one
  // character.
  std::string q;
  std::optional<int64_t> year;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The library"},
      {.member = "q", .in = In::Query, .required = true, .min_length = 1},
      {.member = "year", .in = In::Query, .minimum = 1800}};
};
BOOST_DESCRIBE_STRUCT(LibraryCandidatesInput, (), (id, q, year))

struct UnmatchedFile {
  int64_t id = 0;
  std::string relative_path;
  std::optional<int64_t> season;
  std::vector<int64_t> episodes;
  std::string air_date;
  std::string air_date_alt;
  std::string match_status;
  std::string match_error;
  int64_t size = 0;
  int64_t duration_ms = 0;
  // Only the fields named here are left out when empty. A file with no season, no episodes and no
  // air date is sent without those keys, while size and match_status are written even when they
  // are 0 or blank. A client must therefore treat a missing key as no value.
  static constexpr json::FieldOption json_options[] = {
      {"season", json::kOmitEmpty},      {"episodes", json::kOmitEmpty},
      {"air_date", json::kOmitEmpty},    {"air_date_alt", json::kOmitEmpty},
      {"match_error", json::kOmitEmpty}, {"duration_ms", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UnmatchedFile, (),
                      (id, relative_path, season, episodes, air_date, air_date_alt, match_status,
                       match_error, size, duration_ms))

struct GroupShowRef {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::string poster_path;
  // A show without a known year or poster is sent without those keys; its ids and title are always
  // there.
  static constexpr json::FieldOption json_options[] = {{"year", json::kOmitEmpty},
                                                       {"poster_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(GroupShowRef, (), (id, tmdb_id, title, year, poster_path))

// One group of unmatched files: kind "show", "episodes", "lookup" or "ignored".
struct UnmatchedGroup {
  std::string key;
  // The kind tells a client how to treat the group, so a new value has to be added to the list
  // above and handled by clients too.
  std::string kind;
  std::string folder;
  std::string title;
  std::optional<int64_t> year;
  std::string reason;
  std::vector<int64_t> seasons;
  std::vector<metadata::Candidate> candidates;
  // Optional because a group need not belong to a show; without one, the key is left out of the
  // answer.
  std::optional<GroupShowRef> show;
  std::vector<UnmatchedFile> files;
  // The lists are not named here, so seasons, candidates and files are written as empty arrays and
  // a client can loop over them without testing for the key.
  static constexpr json::FieldOption json_options[] = {
      {"folder", json::kOmitEmpty}, {"year", json::kOmitEmpty}, {"show", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(UnmatchedGroup, (),
                      (key, kind, folder, title, year, reason, seasons, candidates, show, files))

struct UnmatchedGroupList {
  std::vector<UnmatchedGroup> groups;
};
BOOST_DESCRIBE_STRUCT(UnmatchedGroupList, (), (groups))

struct FileGroupBody {
  // The files are named one by one instead of by the group's key, so the request states exactly
  // which files it means, even if the grouping has changed since the client loaded it.
  std::vector<int64_t> file_ids;
  int64_t tmdb_id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids", .max_items = 5000, .doc = "1 to 5000 files of this library."},
      {.member = "tmdb_id",
       .minimum = 1,
       .doc = "A TMDB movie id in movie libraries, a show id in TV libraries."}};
};
BOOST_DESCRIBE_STRUCT(FileGroupBody, (), (file_ids, tmdb_id))

struct LineUpInput {
  int64_t id = 0;
  FileGroupBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(LineUpInput, (), (id, body))

struct MatchFilesBody {
  std::vector<int64_t> file_ids;
  int64_t tmdb_id = 0;
  // Has three states: true, false and not sent. Code that reads it must decide what not sent
  // means, since the rule gives no default.
  std::optional<bool> remember;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids", .max_items = 5000, .doc = "1 to 5000 files of this library."},
      {.member = "tmdb_id", .minimum = 1},
      {.member = "remember",
       .optional = true,
       .doc = "Use this show or movie for new files in the files' shared folder."}};
};
BOOST_DESCRIBE_STRUCT(MatchFilesBody, (), (file_ids, tmdb_id, remember))

struct MatchFilesInput {
  int64_t id = 0;
  MatchFilesBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(MatchFilesInput, (), (id, body))

struct IgnoreFilesBody {
  std::vector<int64_t> file_ids;
  // One record serves both directions, so undoing an ignore is the same request with false.
  bool ignored = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "file_ids", .max_items = 5000},
      {.member = "ignored", .doc = "True to ignore the files, false to bring them back."}};
};
BOOST_DESCRIBE_STRUCT(IgnoreFilesBody, (), (file_ids, ignored))

struct IgnoreFilesInput {
  int64_t id = 0;
  IgnoreFilesBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(IgnoreFilesInput, (), (id, body))

}  // namespace vc::api

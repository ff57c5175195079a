// A file's skip segments for admins: every stored row with what a player
// gets, the manual segments replaced and detected ones hidden or shown
// again; and a season's intros and credits looked for on request.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/log.h"
#include "db/file_extra_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "playback/decision/records.h"

namespace vc::db {
// The struct below holds this by reference, so a declaration is enough here; code that uses the
// pool must include its header.
class Pool;
}  // namespace vc::db

namespace vc::segments {
// Declared for the same reason: only a reference is kept.
class SeasonRequests;
}

namespace vc::api {

// What the segment routes use; a set without a database gives a closed
// pool, so the routes that write answer 503.
struct SegmentsDeps {
  db::Statements<db::MediaFileQueries, db::FileExtraQueries, db::TitleQueries> queries;
  // Held by reference, as is the detector, so both must outlive each copy of this struct.
  db::Pool& conn;
  // The segment detector; DetectionOff while scan.detect_segments is off.
  segments::SeasonRequests& detector;
  log::Logger log = log::default_logger();
};

// One database row as an admin sees it, hidden rows included. The accepted words for kind, source
// and state are listed in api_fields, so a new stored word needs adding there too.
struct StoredSegment {
  int64_t id = 0;
  std::string kind;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool final = false;
  std::string source;
  double confidence = 0;
  std::string state;
  // An end_ms of 0 is left out of the JSON, so a segment that runs to the end of the file has no
  // end at all in the answer; clients must read the missing field as 0.
  static constexpr json::FieldOption json_options[] = {{"end_ms", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "intro|recap|credits|preview|commercial"},
      {.member = "end_ms", .doc = "0 means to the end of the file."},
      {.member = "source", .one_of = "manual|chapter|fingerprint|blackframe|subtitle|external"},
      {.member = "state", .one_of = "active|suppressed"}};
};
// This list is what reflection walks. A field added to the struct but not here stays out of the
// description.
BOOST_DESCRIBE_STRUCT(StoredSegment, (),
                      (id, kind, start_ms, end_ms, final, source, confidence, state))

struct FileSegments {
  int64_t duration_ms = 0;
  std::vector<StoredSegment> segments;
  // Worked out from the same rows: suppressed ones are not offered, and a manual intro pushes a
  // detected intro out.
  std::vector<playback::Segment> effective;
  static constexpr FieldRule api_fields[] = {
      {.member = "duration_ms", .doc = "The file's duration; 0 when unknown."},
      {.member = "segments", .doc = "Every stored segment, by start."},
      {.member = "effective", .doc = "What the player gets: one source per kind, manual first."}};
};
BOOST_DESCRIBE_STRUCT(FileSegments, (), (duration_ms, segments, effective))

struct ManualSegment {
  // The same five words as in StoredSegment; change the two lists together.
  std::string kind;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  // Accepted on other kinds too, but not kept there: an intro sent with final true is stored
  // without it.
  bool final = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "intro|recap|credits|preview|commercial"},
      {.member = "start_ms", .minimum = 0},
      {.member = "end_ms", .minimum = 0, .doc = "0 means to the end of the file."},
      {.member = "final",
       .optional = true,
       .doc = "Credits only: the last block, after which the next episode may start."}};
};
BOOST_DESCRIBE_STRUCT(ManualSegment, (), (kind, start_ms, end_ms, final))

struct PutSegmentsBody {
  // An empty list removes all manual segments, so a client that wants to keep one sends it again.
  std::vector<ManualSegment> manual;
  // Required, even when empty: a body without it gets 422. IDs of manual rows, of another file's
  // rows or of no row change nothing.
  std::vector<int64_t> suppressed;
  // Wins over suppressed: an ID in both lists ends up active.
  std::vector<int64_t> restored;
  static constexpr FieldRule api_fields[] = {
      {.member = "manual", .max_items = 1000, .doc = "Replaces every manual segment of the file."},
      {.member = "suppressed",
       .max_items = 1000,
       .doc = "IDs of detected segments to hide; detection will not bring them back."},
      {.member = "restored",
       .optional = true,
       .max_items = 1000,
       .doc = "IDs of suppressed segments to show again."}};
};
BOOST_DESCRIBE_STRUCT(PutSegmentsBody, (), (manual, suppressed, restored))

struct SegmentFileInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."}};
};
BOOST_DESCRIBE_STRUCT(SegmentFileInput, (), (id))

struct PutSegmentsInput {
  int64_t id = 0;
  PutSegmentsBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."}};
};
BOOST_DESCRIBE_STRUCT(PutSegmentsInput, (), (id, body))

struct DetectSeasonInput {
  int64_t id = 0;
  // Season 0, the specials, is refused with 422.
  int64_t number = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Show ID."},
      {.member = "number", .in = In::Path, .doc = "Season number."}};
};
BOOST_DESCRIBE_STRUCT(DetectSeasonInput, (), (id, number))

struct SeasonDetection {
  int64_t season_id = 0;
  // Counts files, not episodes.
  int64_t files = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "files", .doc = "How many of the season's files will be listened to."}};
};
BOOST_DESCRIBE_STRUCT(SeasonDetection, (), (season_id, files))

}  // namespace vc::api

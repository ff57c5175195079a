// The recorder's records: a recording as people see it and as it is
// stored, recording rules, the household's recording settings, the states
// and the list section each falls in, and their rows.
//
// The stored JSON of a recording is its view's keys (lower camel case)
// beside the recorder's own fields under their own names ("Kind",
// "LibraryID", "Priority"…): statements outside the recorder rewrite
// "$.LibraryID" in place, so those names are part of the stored form.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "db/recording_queries.h"

namespace vc::dvr {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The states.
inline constexpr std::string_view kScheduled = "scheduled";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kGone = "gone";
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kPartial = "partial";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kSkipped = "skipped";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kDeleted = "deleted";

// Reasons go with states: "tuners_busy"/"no_tuners" with conflict and
// failed, "listing_gone" with gone and failed and, for a series rule's
// recording whose listing vanished, with skipped; the rule's skips
// ("not_new", "rule_filtered", "already_scheduled", "already_recorded",
// "in_library") with skipped; "stop_requested" with recording.

// The list section of a state; "archived" for any other text.
std::string_view section_of(std::string_view state);

struct Gap {
  Time start;
  Time end;
  std::string reason;
};
BOOST_DESCRIBE_STRUCT(Gap, (), (start, end, reason))

struct Airing {
  std::string channel_id;
  std::string number;
  std::string channel_name;
  std::string programme_id;
  Time start;
};
BOOST_DESCRIBE_STRUCT(Airing, (), (channel_id, number, channel_name, programme_id, start))

struct ViewerProgress {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
};
BOOST_DESCRIBE_STRUCT(ViewerProgress, (), (position_ms, duration_ms))

// One recording that holds a tuner a conflicting one needs: its own times
// and the padding it holds the tuner for around them, so a clash that only
// the padding makes can be shown as one.
struct ConflictRef {
  std::string id;
  std::string title;
  std::string number;
  std::string channel_name;
  Time start;
  Time end;
  int64_t pad_before = 0;  // minutes
  int64_t pad_after = 0;
  std::string user_name;
  bool running = false;
  bool repeat = false;
  std::optional<Airing> next_airing;
  static constexpr json::FieldOption json_options[] = {{"repeat", json::kOmitEmpty},
                                                       {"next_airing", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(ConflictRef, (),
                      (id, title, number, channel_name, start, end, pad_before, pad_after,
                       user_name, running, repeat, next_airing))

// A recording as every answer shows it.
struct Recording {
  std::string id;
  std::string rule_id;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::string source_id;
  std::string channel_id;
  std::string number;
  std::string channel_name;
  std::string programme_id;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  Time start;
  Time end;
  std::optional<Time> started_at;
  std::optional<Time> ended_at;
  std::string state;
  std::string reason;
  bool series = false;
  int64_t pad_before = 0;
  int64_t pad_after = 0;
  int64_t bytes = 0;
  std::vector<Gap> gaps;
  std::optional<int64_t> media_file_id;
  bool can_cancel = false;
  bool can_delete = false;
  std::string picture_url;
  std::vector<ConflictRef> conflicts_with;
  bool is_new = false;
  bool repeat = false;
  std::vector<std::string> categories;
  // View fields, worked out per answer and never kept.
  std::string programme_kind;
  int64_t year = 0;
  std::optional<ViewerProgress> progress;
  bool watched = false;
  std::optional<Airing> next_airing;
  static constexpr json::FieldOption json_options[] = {
      {"rule_id", json::kOmitEmpty},       {"user_id", json::kOmitEmpty},
      {"programme_id", json::kOmitEmpty},  {"episode_title", json::kOmitEmpty},
      {"season", json::kOmitEmpty},        {"episode", json::kOmitEmpty},
      {"started_at", json::kOmitEmpty},    {"ended_at", json::kOmitEmpty},
      {"reason", json::kOmitEmpty},        {"media_file_id", json::kOmitEmpty},
      {"picture_url", json::kOmitEmpty},   {"conflicts_with", json::kOmitEmpty},
      {"is_new", json::kOmitEmpty, "new"}, {"repeat", json::kOmitEmpty},
      {"categories", json::kOmitEmpty},    {"programme_kind", json::kOmitEmpty, "kind"},
      {"year", json::kOmitEmpty},          {"progress", json::kOmitEmpty},
      {"watched", json::kOmitEmpty},       {"next_airing", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Recording, (),
                      (id, rule_id, user_id, user_name, source_id, channel_id, number, channel_name,
                       programme_id, title, episode_title, season, episode, start, end, started_at,
                       ended_at, state, reason, series, pad_before, pad_after, bytes, gaps,
                       media_file_id, can_cancel, can_delete, picture_url, conflicts_with, is_new,
                       repeat, categories, programme_kind, year, progress, watched, next_airing))

// The recorder's own fields of a stored recording, under their own names.
struct RecordExtras {
  std::string series_key;
  std::string kind;
  std::string air_date;
  int64_t tmdb_id = 0;
  std::string tmdb_kind;
  std::string path;
  std::string partial_path;
  int64_t library_id = 0;
  // A film's library folder as it was when the film was scheduled; empty:
  // the settings' folder when the capture starts.
  std::string folder;
  int64_t priority = 0;
  int64_t created_at = 0;  // Unix seconds
  int64_t file_mtime_nano = 0;
  bool record_again = false;
  std::string final_state;
  std::string final_reason;
  static constexpr json::FieldOption json_options[] = {{"series_key", 0, "SeriesKey"},
                                                       {"kind", 0, "Kind"},
                                                       {"air_date", 0, "AirDate"},
                                                       {"tmdb_id", 0, "TMDBID"},
                                                       {"tmdb_kind", 0, "TMDBKind"},
                                                       {"path", 0, "Path"},
                                                       {"partial_path", 0, "PartialPath"},
                                                       {"library_id", 0, "LibraryID"},
                                                       {"folder", json::kOmitEmpty, "Folder"},
                                                       {"priority", 0, "Priority"},
                                                       {"created_at", 0, "CreatedAt"},
                                                       {"file_mtime_nano", 0, "FileMtimeNano"},
                                                       {"record_again", 0, "RecordAgain"},
                                                       {"final_state", 0, "FinalState"},
                                                       {"final_reason", 0, "FinalReason"}};
};
BOOST_DESCRIBE_STRUCT(RecordExtras, (),
                      (series_key, kind, air_date, tmdb_id, tmdb_kind, path, partial_path,
                       library_id, folder, priority, created_at, file_mtime_nano, record_again,
                       final_state, final_reason))

// A stored recording.
struct Record {
  Recording rec;
  RecordExtras x;
};

// A series or repeating time-slot rule as answers show it.
struct RecordingRule {
  std::string id;
  std::string kind;  // "series" or "manual"
  std::string title;
  std::optional<int64_t> user_id;
  std::string user_name;
  std::string channel_id;
  std::string number;
  std::string series_key;
  bool new_only = false;
  bool any_channel = false;
  int64_t keep = 0;
  int64_t pad_before = 0;
  int64_t pad_after = 0;
  std::string repeat;
  int64_t days = 0;
  std::string zone;
  std::optional<Time> start;
  std::optional<Time> end;
  bool can_cancel = false;
  static constexpr json::FieldOption json_options[] = {
      {"user_id", json::kOmitEmpty}, {"channel_id", json::kOmitEmpty},
      {"number", json::kOmitEmpty},  {"series_key", json::kOmitEmpty},
      {"repeat", json::kOmitEmpty},  {"days", json::kOmitEmpty},
      {"zone", json::kOmitEmpty},    {"start", json::kOmitEmpty},
      {"end", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(RecordingRule, (),
                      (id, kind, title, user_id, user_name, channel_id, number, series_key,
                       new_only, any_channel, keep, pad_before, pad_after, repeat, days, zone,
                       start, end, can_cancel))

struct RuleExtras {
  int64_t created_at = 0;  // Unix nanoseconds
  int64_t local_minute = 0;
  int64_t duration_seconds = 0;
  std::string first_date;
  static constexpr json::FieldOption json_options[] = {{"created_at", 0, "CreatedAt"},
                                                       {"local_minute", 0, "LocalMinute"},
                                                       {"duration_seconds", 0, "DurationSeconds"},
                                                       {"first_date", 0, "FirstDate"}};
};
BOOST_DESCRIBE_STRUCT(RuleExtras, (), (created_at, local_minute, duration_seconds, first_date))

// A stored rule.
struct Rule {
  RecordingRule r;
  RuleExtras x;
};

// The household's recording settings ("livetv.recording.settings").
struct Settings {
  bool enabled = false;
  std::string access = "admins";
  int64_t tv_library_id = 0;
  std::string tv_path;
  int64_t movie_library_id = 0;
  std::string movie_path;
  // The films folder stays as saved, even when it is the one Movies
  // library's that a household with one is given unasked (which otherwise
  // follows that library, and waits for a choice once a second is added).
  bool movie_folder_pinned = false;
  int64_t pad_before = 1;
  int64_t pad_after = 2;
  int64_t min_free_bytes = 50000000000;
  int64_t warning_seconds = 120;
  bool find_ads = false;
  int64_t tuners_reserved = 0;
  bool wake_supported = false;
  static constexpr json::FieldOption json_options[] = {
      {"movie_library_id", json::kOmitEmpty | json::kNotRequired},
      {"movie_path", json::kOmitEmpty | json::kNotRequired},
      {"movie_folder_pinned", json::kOmitEmpty | json::kNotRequired},
      {"wake_supported", json::kNotRequired}};
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (enabled, access, tv_library_id, tv_path, movie_library_id, movie_path,
                       movie_folder_pinned, pad_before, pad_after, min_free_bytes, warning_seconds,
                       find_ads, tuners_reserved, wake_supported))

inline constexpr std::string_view kSettingsKey = "livetv.recording.settings";

// The stored JSON of a record, with the view fields cleared and gaps never null.
std::string encode_record(const Record& r);
// The row put writes: columns from the record, section from its state.
db::LiveTvRecording row_of(const Record& r, int64_t updated_at);
// A row read back: the JSON, then the authoritative columns over it. An
// undecodable JSON is an error, with what was read.
Result<Record> read_record(const db::LiveTvRecording& row);
std::string encode_rule(const Rule& r);
db::LiveTvRecordingRule rule_row_of(const Rule& r);
Result<Rule> read_rule(const db::LiveTvRecordingRule& row);

// 26 characters of the RFC 4648 base32 alphabet from the secure source.
Result<std::string> new_id();
// The id of a rule's recording of the airing starting at start (Unix
// seconds): the first 16 bytes of SHA-256(rule id, 0, decimal start) in hex.
std::string occurrence_id(std::string_view rule_id, int64_t start);
// The first four characters as a year when 1800 or later, else 0.
int64_t air_year(std::string_view air_date);
// A JSON array of texts; anything else gives none.
std::vector<std::string> listing_categories(std::string_view text);

}  // namespace vc::dvr

// Statements over the recorder's tables: recording rules
// (live_tv_recording_rules), recordings (live_tv_recordings) and each
// person's place in a recording not yet filed (live_tv_recording_progress).
//
// The recordings table's indexed columns are authoritative; `data` holds
// the recorder's whole record as JSON and no list statement reads it.
// Times are Unix seconds, but a rule's created_at is Unix nanoseconds. List
// parameters are one JSON array of text (an empty array matches nothing).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/live_tv_guide_queries.h"
#include "db/media_file_queries.h"

namespace vc::db {

// One row of live_tv_recording_rules.
struct LiveTvRecordingRule {
  std::string id;
  std::optional<int64_t> user_id;
  std::string kind;  // "series" or "manual"
  std::string series_key;
  std::string data;
  int64_t created_at = 0;  // Unix nanoseconds
};
BOOST_DESCRIBE_STRUCT(LiveTvRecordingRule, (), (id, user_id, kind, series_key, data, created_at))

// One row of live_tv_recordings.
struct LiveTvRecording {
  std::string id;
  std::optional<std::string> rule_id;
  std::optional<int64_t> user_id;
  std::string source_id;
  std::string channel_id;
  std::string number;
  std::string programme_id;
  std::string series_key;
  int64_t start_at = 0;
  int64_t end_at = 0;
  int64_t priority = 0;
  std::string state;
  std::string section;
  std::optional<std::string> path;
  std::optional<int64_t> media_file_id;
  std::string data;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(LiveTvRecording, (),
                      (id, rule_id, user_id, source_id, channel_id, number, programme_id,
                       series_key, start_at, end_at, priority, state, section, path, media_file_id,
                       data, created_at, updated_at, bytes))

// One row of live_tv_recording_progress.
struct LiveTvRecordingProgress {
  std::string recording_id;
  int64_t user_id = 0;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  int64_t updated_at = 0;  // Unix milliseconds
};
BOOST_DESCRIBE_STRUCT(LiveTvRecordingProgress, (),
                      (recording_id, user_id, position_ms, duration_ms, updated_at))

struct CountDVRSectionsRow {
  std::string section;
  int64_t items = 0;
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(CountDVRSectionsRow, (), (section, items, bytes))

struct CountDVRSourceRecordingsRow {
  int64_t scheduled = 0;  // "scheduled", "conflict" and "gone"
  int64_t recording = 0;
};
BOOST_DESCRIBE_STRUCT(CountDVRSourceRecordingsRow, (), (scheduled, recording))

struct ListDVRFileMetadataRow {
  LiveTvRecording recording;
  std::optional<int64_t> analyzed;  // the file's id when the black-frame pass looked at it
  bool has_ads = false;             // an active commercial segment
};

struct ListDVRViewerProgressRow {
  std::string recording_id;
  std::optional<int64_t> recording_position_ms;
  std::optional<int64_t> recording_duration_ms;
  std::optional<int64_t> watch_position_ms;
  std::optional<int64_t> watch_duration_ms;
  std::optional<int64_t> watch_completed;
};
BOOST_DESCRIBE_STRUCT(ListDVRViewerProgressRow, (),
                      (recording_id, recording_position_ms, recording_duration_ms,
                       watch_position_ms, watch_duration_ms, watch_completed))

// The text of a statement's list parameter.
std::string recording_id_list(const std::vector<std::string>& ids);

class RecordingQueries {
 public:
  // ---- Rules ----
  // Inserts the rule; an existing id keeps its kind, series key and
  // creation time and takes the new user_id and data.
  Status put_dvr_rule(const Context& ctx, const LiveTvRecordingRule& r) const;
  Result<LiveTvRecordingRule> get_dvr_rule(const Context& ctx, std::string_view id) const;
  // By created_at, then id.
  Result<std::vector<LiveTvRecordingRule>> list_dvr_rules(const Context& ctx) const;
  Result<int64_t> count_dvr_rules(const Context& ctx) const;
  Status delete_dvr_rule(const Context& ctx, std::string_view id) const;

  // ---- Recordings: writes and single reads ----
  // Inserts or replaces every column but created_at. A rule id or user id
  // that names no row is stored as NULL rather than failing.
  Status put_dvr_recording(const Context& ctx, const LiveTvRecording& r) const;
  Result<LiveTvRecording> get_dvr_recording(const Context& ctx, std::string_view id) const;
  Result<LiveTvRecording> get_dvr_recording_by_path(const Context& ctx,
                                                    std::string_view path) const;

  // ---- Recordings: lists ----
  // States "scheduled", "conflict", "recording" and "gone", by start, id.
  Result<std::vector<LiveTvRecording>> list_dvr_pending(const Context& ctx) const;
  Result<std::vector<LiveTvRecording>> list_dvr_by_rule(const Context& ctx,
                                                        std::optional<std::string> rule_id) const;
  Result<std::vector<LiveTvRecording>> list_dvr_by_series(const Context& ctx,
                                                          std::string_view series_key) const;
  // The person's pending recordings by time on the channel with exactly
  // that start and end; none for an absent person.
  Result<std::vector<LiveTvRecording>> list_dvr_manual_candidates(const Context& ctx,
                                                                  std::optional<int64_t> user_id,
                                                                  std::string_view channel_id,
                                                                  int64_t start_at,
                                                                  int64_t end_at) const;
  // ids: recording_id_list of programme ids.
  Result<std::vector<LiveTvRecording>> list_dvr_programme_marks(const Context& ctx,
                                                                std::string_view ids) const;
  Result<std::vector<LiveTvRecording>> list_dvr_recordings_by_ids(const Context& ctx,
                                                                  std::string_view ids) const;
  // "done" or "partial" recordings owning a path but not linked to a file.
  Result<std::vector<LiveTvRecording>> list_dvr_unlinked(const Context& ctx) const;
  // The section's rows after (start_at, id), ascending, at most limit.
  Result<std::vector<LiveTvRecording>> list_dvr_recording_section(const Context& ctx,
                                                                  std::string_view section,
                                                                  int64_t start_at,
                                                                  std::string_view id,
                                                                  int64_t limit) const;
  // Section "recorded" before (start_at, id), newest first, at most limit.
  Result<std::vector<LiveTvRecording>> list_dvr_recorded_section(const Context& ctx,
                                                                 int64_t start_at,
                                                                 std::string_view id,
                                                                 int64_t limit) const;
  // The listings of a series ending after t, by start, then channel.
  Result<std::vector<LiveTvProgramme>> list_dvr_series_programmes(const Context& ctx,
                                                                  std::string_view series_key,
                                                                  int64_t t) const;

  // ---- Counts and checks ----
  Result<std::vector<CountDVRSectionsRow>> count_dvr_sections(const Context& ctx) const;
  // The tuner's recordings ending after t.
  Result<CountDVRSourceRecordingsRow> count_dvr_source_recordings(const Context& ctx,
                                                                  std::string_view source_id,
                                                                  int64_t t) const;
  Result<bool> has_dvr_files(const Context& ctx) const;
  // The present media file at exactly path; kNoRows otherwise.
  Result<int64_t> dvr_file_at_path(const Context& ctx, std::string_view path) const;
  Result<bool> dvr_has_episode(const Context& ctx, int64_t season, int64_t episode,
                               int64_t tmdb_id) const;

  // ---- Files, analysis and viewers ----
  // ids: a JSON array of media file ids.
  Result<std::vector<ListDVRFileMetadataRow>> list_dvr_file_metadata(const Context& ctx,
                                                                     std::string_view ids) const;
  Result<std::vector<MediaFile>> list_dvr_ad_candidates(const Context& ctx, std::string_view after,
                                                        int64_t version, int64_t limit) const;
  Result<std::vector<ListDVRViewerProgressRow>> list_dvr_viewer_progress(
      const Context& ctx, int64_t user_id, std::string_view ids) const;
  Status put_dvr_progress(const Context& ctx, const LiveTvRecordingProgress& p) const;
  Result<LiveTvRecordingProgress> get_dvr_progress(const Context& ctx,
                                                   std::string_view recording_id,
                                                   int64_t user_id) const;
};

}  // namespace vc::db

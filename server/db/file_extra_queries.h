// Per-file extras: seek-thumbnail sheet records with their work list and
// counts, skippable segments (a deleted automatic one stays suppressed so
// detection does not bring it back) with the detectors' analysis records,
// and cached audio fingerprints of episodes' intro and credits windows.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/value.h"

namespace vc::db {

// A whole trickplay row, in column order.
struct Trickplay {
  int64_t media_file_id = 0;
  std::string version;
  int64_t algo_version = 0;
  int64_t file_size = 0;
  std::string file_mtime;
  std::string tone_map;
  std::string status;
  int64_t interval_ms = 0;
  int64_t width = 0;
  int64_t height = 0;
  int64_t columns = 0;
  int64_t rows = 0;
  int64_t tiles = 0;
  int64_t sheets = 0;
  int64_t bytes = 0;
  std::string error;
  std::string made_at;
};
BOOST_DESCRIBE_STRUCT(Trickplay, (),
                      (media_file_id, version, algo_version, file_size, file_mtime, tone_map,
                       status, interval_ms, width, height, columns, rows, tiles, sheets, bytes,
                       error, made_at))

struct CountTrickplayRow {
  int64_t files = 0;
  int64_t done = 0;
  int64_t failed = 0;
};
BOOST_DESCRIBE_STRUCT(CountTrickplayRow, (), (files, done, failed))

struct ListFilesNeedingTrickplayRow {
  int64_t id = 0;
  std::string path;
  int64_t size = 0;
  std::string mtime;
  std::optional<int64_t> duration_ms;
  std::string first_seen_at;
  std::string hdr;
  std::optional<int64_t> dv_profile;
};
BOOST_DESCRIBE_STRUCT(ListFilesNeedingTrickplayRow, (),
                      (id, path, size, mtime, duration_ms, first_seen_at, hdr, dv_profile))

struct ListTrickplayForSweepRow {
  int64_t media_file_id = 0;
  std::string version;
  std::string status;
  std::string file_status;
  std::string file_updated_at;
};
BOOST_DESCRIBE_STRUCT(ListTrickplayForSweepRow, (),
                      (media_file_id, version, status, file_status, file_updated_at))

// A whole media_segments row, in column order.
struct MediaSegment {
  int64_t id = 0;
  int64_t media_file_id = 0;
  std::string kind;
  int64_t start_ms = 0;
  std::optional<int64_t> end_ms;  // absent: to the end of the file
  int64_t final = 0;
  std::string source;
  double confidence = 0;
  std::string state;
  std::string created_at;
  std::string updated_at;
};
BOOST_DESCRIBE_STRUCT(MediaSegment, (),
                      (id, media_file_id, kind, start_ms, end_ms, final, source, confidence, state,
                       created_at, updated_at))

// A whole segment_analyses row, in column order.
struct SegmentAnalysis {
  int64_t media_file_id = 0;
  std::string source;
  int64_t algo_version = 0;
  std::string file_mtime;
  int64_t file_size = 0;
  std::string analyzed_at;
};
BOOST_DESCRIBE_STRUCT(SegmentAnalysis, (),
                      (media_file_id, source, algo_version, file_mtime, file_size, analyzed_at))

// A whole audio_fingerprints row, in column order.
struct AudioFingerprint {
  int64_t media_file_id = 0;
  std::string region;
  int64_t algo_version = 0;
  std::string file_mtime;
  int64_t file_size = 0;
  int64_t start_ms = 0;
  int64_t length_ms = 0;
  Bytes data;
  std::string silences;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(AudioFingerprint, (),
                      (media_file_id, region, algo_version, file_mtime, file_size, start_ms,
                       length_ms, data, silences, created_at))

struct ListSeasonFilesForFingerprintRow {
  int64_t id = 0;
  std::string path;
  std::string mtime;
  int64_t size = 0;
  std::optional<std::string> probe;
  Value episode_number;  // the lowest episode the file holds
};
BOOST_DESCRIBE_STRUCT(ListSeasonFilesForFingerprintRow, (),
                      (id, path, mtime, size, probe, episode_number))

// The sheet record of one file as the generator writes it; made_at is stamped.
struct UpsertTrickplayParams {
  int64_t media_file_id = 0;
  std::string version;
  int64_t algo_version = 0;
  int64_t file_size = 0;
  std::string file_mtime;
  std::string tone_map;
  std::string status;
  int64_t interval_ms = 0, width = 0, height = 0, columns = 0, rows = 0, tiles = 0, sheets = 0,
          bytes = 0;
  std::string error;
};

struct UpsertFingerprintParams {
  int64_t media_file_id = 0;
  std::string region;
  int64_t algo_version = 0;
  std::string file_mtime;
  int64_t file_size = 0;
  int64_t start_ms = 0;
  int64_t length_ms = 0;
  Bytes data;
  std::string silences = "[]";
};

class FileExtraQueries {
 public:
  // Eligible files that need sheets after the (first_seen_at, id) cursor,
  // newest first.
  Result<std::vector<ListFilesNeedingTrickplayRow>> list_files_needing_trickplay(
      const Context& ctx, int64_t algo_version, bool redo_plain, bool redo_dvbase,
      std::string_view cursor_first_seen, int64_t cursor_id, int64_t limit) const;
  Result<CountTrickplayRow> count_trickplay(const Context& ctx, bool redo_plain, bool redo_dvbase,
                                            int64_t algo_version) const;
  Result<Trickplay> get_trickplay(const Context& ctx, int64_t media_file_id) const;
  Status upsert_trickplay(const Context& ctx, const UpsertTrickplayParams& p) const;
  Result<std::vector<ListTrickplayForSweepRow>> list_trickplay_for_sweep(const Context& ctx) const;
  Result<int64_t> trickplay_bytes(const Context& ctx) const;
  Status delete_trickplay(const Context& ctx, int64_t media_file_id) const;
  Status delete_all_trickplay(const Context& ctx) const;

  // Active and suppressed, by start then id.
  Result<std::vector<MediaSegment>> list_file_segments(const Context& ctx,
                                                       int64_t media_file_id) const;
  Status insert_segment(const Context& ctx, int64_t media_file_id, std::string_view kind,
                        int64_t start_ms, std::optional<int64_t> end_ms, int64_t final,
                        std::string_view source, double confidence) const;
  Status delete_active_segments_from_source(const Context& ctx, int64_t media_file_id,
                                            std::string_view source) const;
  Status delete_manual_segments(const Context& ctx, int64_t media_file_id) const;
  // Only on an automatic segment of that file; anything else changes nothing.
  Status set_segment_state(const Context& ctx, std::string_view state, int64_t segment_id,
                           int64_t media_file_id) const;
  Result<SegmentAnalysis> get_segment_analysis(const Context& ctx, int64_t media_file_id,
                                               std::string_view source) const;
  Status upsert_segment_analysis(const Context& ctx, int64_t media_file_id, std::string_view source,
                                 int64_t algo_version, std::string_view file_mtime,
                                 int64_t file_size) const;

  // Seasons above 0 with a present file whose fingerprint analysis is
  // missing or stale, ascending.
  Result<std::vector<int64_t>> list_seasons_to_fingerprint(const Context& ctx,
                                                           int64_t algo_version) const;
  Result<std::vector<ListSeasonFilesForFingerprintRow>> list_season_files_for_fingerprint(
      const Context& ctx, int64_t season_id) const;
  Result<AudioFingerprint> get_fingerprint(const Context& ctx, int64_t media_file_id,
                                           std::string_view region) const;
  Status upsert_fingerprint(const Context& ctx, const UpsertFingerprintParams& p) const;
};

}  // namespace vc::db

/*
 * Holds the SQL for data derived from media files: trickplay sheets, segments, the analyses behind
 * them and audio fingerprints. Sheets, analyses and fingerprints are stored with an algorithm
 * version and the file's size and modification time. The queries that look for work compare the
 * first two kinds with media_files to find what is missing or out of date, and the upserts replace
 * a stored result in place, which takes it off that list.
 */
#include "db/file_extra_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// An SQL expression pasted into statements, not a bound value, so SQLite's own clock stamps the
// change, in UTC with milliseconds. The upserts use it in their update part; a first insert leaves
// the column to the table's default.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// A file that can have sheets; read from the index alone. A playlist
// (FFmpeg's hls or concat reader) is never opened.
constexpr std::string_view kEligible =
    "f.status = 'present' AND f.extra_kind IS NULL AND f.duration_ms >= 60000 "
    "AND f.video_codec IS NOT NULL AND coalesce(f.container, '') NOT IN ('hls', 'concat')";
// The file's row is current: same algorithm, size and modification time.
constexpr std::string_view kCurrent =
    "t.algo_version = {v} AND t.file_size = f.size AND t.file_mtime = f.mtime";
// A current row whose tone map is to be made again now.
constexpr std::string_view kRedo =
    "((t.tone_map = 'plain' AND {plain}) OR (t.tone_map = 'dvbase' AND {dvbase}))";

constexpr std::string_view kTrickplayColumns =
    "media_file_id, version, algo_version, file_size, file_mtime, tone_map, status, interval_ms, "
    "width, height, columns, \"rows\", tiles, sheets, bytes, error, made_at";
constexpr std::string_view kSegmentColumns =
    "id, media_file_id, kind, start_ms, end_ms, final, source, confidence, state, created_at, "
    "updated_at";

}  // namespace

// The left join keeps files without a row. A file is listed when it has no row, its row is out of
// date, or a redo flag matches its tone map. Status is not looked at, so a failed row that is
// current is not listed again unless a redo applies. Paging runs newest first and excludes the
// cursor itself: after (T, 40) comes a file with first_seen_at T and id 39, while 41 is not
// repeated. The first call needs a cursor later than the stored times.
Result<std::vector<ListFilesNeedingTrickplayRow>> FileExtraQueries::list_files_needing_trickplay(
    const Context& ctx, int64_t algo_version, bool redo_plain, bool redo_dvbase,
    std::string_view cursor_first_seen, int64_t cursor_id, int64_t limit) const {
  // INDEXED BY makes SQLite refuse the statement when that index cannot serve it, so the index and
  // kEligible must be kept in step. The parameters are numbered because ?4 is used twice; the
  // numbers follow the argument order of the call below.
  static const std::string sql = fmt::format(
      "SELECT f.id, f.path, f.size, f.mtime, f.duration_ms, f.first_seen_at, f.hdr, "
      "f.dv_profile FROM media_files f INDEXED BY media_files_trickplay_idx "
      "LEFT JOIN trickplay t ON t.media_file_id = f.id WHERE {0} "
      "AND (t.media_file_id IS NULL OR NOT ({1}) OR {2}) "
      "AND (f.first_seen_at < ?4 OR (f.first_seen_at = ?4 AND f.id < ?5)) "
      "ORDER BY f.first_seen_at DESC, f.id DESC LIMIT ?6",
      kEligible, fmt::format(fmt::runtime(kCurrent), fmt::arg("v", "?1")),
      fmt::format(fmt::runtime(kRedo), fmt::arg("plain", "?2"), fmt::arg("dvbase", "?3")));
  return self(this).query_all<ListFilesNeedingTrickplayRow>(
      ctx, sql, algo_version, redo_plain, redo_dvbase, cursor_first_seen, cursor_id, limit);
}

// A file without a trickplay row gives NULL, which SUM skips, and COALESCE turns the NULL of a sum
// over nothing into 0. A done row that a redo flag matches is not counted as done: with 10
// eligible files and 6 current done rows, one of them due for a redo, the first two counts are 10
// and 5. The version is ?3 here, not ?1 as in the listing.
Result<CountTrickplayRow> FileExtraQueries::count_trickplay(const Context& ctx, bool redo_plain,
                                                            bool redo_dvbase,
                                                            int64_t algo_version) const {
  static const std::string sql = fmt::format(
      "SELECT count(*), COALESCE(SUM(t.status = 'done' AND ({1}) AND NOT {2}), 0), "
      "COALESCE(SUM(t.status = 'failed' AND ({1})), 0) "
      "FROM media_files f INDEXED BY media_files_trickplay_idx "
      "LEFT JOIN trickplay t ON t.media_file_id = f.id WHERE {0}",
      kEligible, fmt::format(fmt::runtime(kCurrent), fmt::arg("v", "?3")),
      fmt::format(fmt::runtime(kRedo), fmt::arg("plain", "?1"), fmt::arg("dvbase", "?2")));
  return self(this).query_one<CountTrickplayRow>(ctx, sql, redo_plain, redo_dvbase, algo_version);
}

Result<Trickplay> FileExtraQueries::get_trickplay(const Context& ctx, int64_t media_file_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM trickplay WHERE media_file_id = ?", kTrickplayColumns);
  return self(this).query_one<Trickplay>(ctx, sql, media_file_id);
}

Status FileExtraQueries::upsert_trickplay(const Context& ctx,
                                          const UpsertTrickplayParams& p) const {
  // On conflict all columns but the key are overwritten, so nothing from an earlier attempt, such
  // as its error, stays behind.
  static const std::string sql = fmt::format(
      "INSERT INTO trickplay (media_file_id, version, algo_version, file_size, file_mtime, "
      "tone_map, status, interval_ms, width, height, columns, \"rows\", tiles, sheets, bytes, "
      "error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (media_file_id) DO UPDATE SET version = excluded.version, "
      "algo_version = excluded.algo_version, file_size = excluded.file_size, "
      "file_mtime = excluded.file_mtime, tone_map = excluded.tone_map, status = excluded.status, "
      "interval_ms = excluded.interval_ms, width = excluded.width, height = excluded.height, "
      "columns = excluded.columns, \"rows\" = excluded.\"rows\", tiles = excluded.tiles, "
      "sheets = excluded.sheets, bytes = excluded.bytes, error = excluded.error, made_at = {}",
      kNow);
  return self(this).exec(ctx, sql, p.media_file_id, p.version, p.algo_version, p.file_size,
                         p.file_mtime, p.tone_map, p.status, p.interval_ms, p.width, p.height,
                         p.columns, p.rows, p.tiles, p.sheets, p.bytes, p.error);
}

Result<std::vector<ListTrickplayForSweepRow>> FileExtraQueries::list_trickplay_for_sweep(
    const Context& ctx) const {
  return self(this).query_all<ListTrickplayForSweepRow>(
      ctx,
      "SELECT t.media_file_id, t.version, t.status, f.status, f.updated_at FROM trickplay t "
      "JOIN media_files f ON f.id = t.media_file_id");
}

Result<int64_t> FileExtraQueries::trickplay_bytes(const Context& ctx) const {
  // SUM over an empty table is NULL, which COALESCE makes 0.
  return self(this).query_one<int64_t>(ctx, "SELECT COALESCE(SUM(bytes), 0) FROM trickplay");
}

Status FileExtraQueries::delete_trickplay(const Context& ctx, int64_t media_file_id) const {
  return self(this).exec(ctx, "DELETE FROM trickplay WHERE media_file_id = ?", media_file_id);
}

Status FileExtraQueries::delete_all_trickplay(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM trickplay");
}

Result<std::vector<MediaSegment>> FileExtraQueries::list_file_segments(
    const Context& ctx, int64_t media_file_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_segments WHERE media_file_id = ? ORDER BY start_ms, id",
                  kSegmentColumns);
  return self(this).query_all<MediaSegment>(ctx, sql, media_file_id);
}

// A plain insert that replaces nothing, so a source that runs again has to clear its earlier rows
// first. An end_ms without a value is stored as NULL, and state is left to the table's default.
Status FileExtraQueries::insert_segment(const Context& ctx, int64_t media_file_id,
                                        std::string_view kind, int64_t start_ms,
                                        std::optional<int64_t> end_ms, int64_t final,
                                        std::string_view source, double confidence) const {
  return self(this).exec(ctx,
                         "INSERT INTO media_segments (media_file_id, kind, start_ms, end_ms, "
                         "final, source, confidence) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         media_file_id, kind, start_ms, end_ms, final, source, confidence);
}

// Rows that set_segment_state moved out of 'active' survive, so a decision about a segment
// outlasts a new analysis by the same source.
Status FileExtraQueries::delete_active_segments_from_source(const Context& ctx,
                                                            int64_t media_file_id,
                                                            std::string_view source) const {
  return self(this).exec(ctx,
                         "DELETE FROM media_segments WHERE media_file_id = ? AND source = ? "
                         "AND state = 'active'",
                         media_file_id, source);
}

Status FileExtraQueries::delete_manual_segments(const Context& ctx, int64_t media_file_id) const {
  return self(this).exec(ctx,
                         "DELETE FROM media_segments WHERE media_file_id = ? AND source = 'manual'",
                         media_file_id);
}

// Both ids must match, so a segment id paired with the wrong file changes nothing. Manual segments
// keep their state; delete_manual_segments removes those.
Status FileExtraQueries::set_segment_state(const Context& ctx, std::string_view state,
                                           int64_t segment_id, int64_t media_file_id) const {
  static const std::string sql = fmt::format(
      "UPDATE media_segments SET state = ?, updated_at = {} WHERE id = ? AND media_file_id = ? "
      "AND source <> 'manual'",
      kNow);
  return self(this).exec(ctx, sql, state, segment_id, media_file_id);
}

Result<SegmentAnalysis> FileExtraQueries::get_segment_analysis(const Context& ctx,
                                                               int64_t media_file_id,
                                                               std::string_view source) const {
  return self(this).query_one<SegmentAnalysis>(
      ctx,
      "SELECT media_file_id, source, algo_version, file_mtime, file_size, analyzed_at "
      "FROM segment_analyses WHERE media_file_id = ? AND source = ?",
      media_file_id, source);
}

// Keeps one row per file and source. With source 'fingerprint' this is the row
// list_seasons_to_fingerprint checks, so a season stays listed until each of its present files has
// a matching one.
Status FileExtraQueries::upsert_segment_analysis(const Context& ctx, int64_t media_file_id,
                                                 std::string_view source, int64_t algo_version,
                                                 std::string_view file_mtime,
                                                 int64_t file_size) const {
  static const std::string sql = fmt::format(
      "INSERT INTO segment_analyses (media_file_id, source, algo_version, file_mtime, file_size) "
      "VALUES (?, ?, ?, ?, ?) ON CONFLICT (media_file_id, source) DO UPDATE SET "
      "algo_version = excluded.algo_version, file_mtime = excluded.file_mtime, "
      "file_size = excluded.file_size, analyzed_at = {}",
      kNow);
  return self(this).exec(ctx, sql, media_file_id, source, algo_version, file_mtime, file_size);
}

// One present file without a matching analysis is enough to bring in its season, and DISTINCT
// keeps that to one entry. The source test sits in the join because in WHERE it would drop files
// that have no analysis at all. Season 0, the specials, is left out.
Result<std::vector<int64_t>> FileExtraQueries::list_seasons_to_fingerprint(
    const Context& ctx, int64_t algo_version) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT DISTINCT se.id FROM seasons se JOIN episodes e ON e.season_id = se.id "
      "JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "LEFT JOIN segment_analyses a ON a.media_file_id = f.id AND a.source = 'fingerprint' "
      "WHERE se.number > 0 AND (a.media_file_id IS NULL OR a.algo_version <> ? "
      "OR a.file_mtime <> f.mtime OR a.file_size <> f.size) ORDER BY se.id",
      algo_version);
}

// Gives the season's present files whether or not they were analysed before. Grouping by file
// makes one that holds episodes 1 and 2 appear once, placed by the lower number, 1.
Result<std::vector<ListSeasonFilesForFingerprintRow>>
FileExtraQueries::list_season_files_for_fingerprint(const Context& ctx, int64_t season_id) const {
  return self(this).query_all<ListSeasonFilesForFingerprintRow>(
      ctx,
      "SELECT f.id, f.path, f.mtime, f.size, f.probe, MIN(e.number) FROM episodes e "
      "JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE e.season_id = ? GROUP BY f.id ORDER BY MIN(e.number), f.id",
      season_id);
}

// Returns the stored version, time and size without comparing them with the file, so a row found
// here may still be out of date.
Result<AudioFingerprint> FileExtraQueries::get_fingerprint(const Context& ctx,
                                                           int64_t media_file_id,
                                                           std::string_view region) const {
  return self(this).query_one<AudioFingerprint>(
      ctx,
      "SELECT media_file_id, region, algo_version, file_mtime, file_size, start_ms, length_ms, "
      "data, silences, created_at FROM audio_fingerprints WHERE media_file_id = ? AND region = ?",
      media_file_id, region);
}

// The key is file and region, so each region of a file is replaced on its own. created_at then
// tells when the data was last written, not when the row first appeared.
Status FileExtraQueries::upsert_fingerprint(const Context& ctx,
                                            const UpsertFingerprintParams& p) const {
  static const std::string sql = fmt::format(
      "INSERT INTO audio_fingerprints (media_file_id, region, algo_version, file_mtime, "
      "file_size, start_ms, length_ms, data, silences) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (media_file_id, region) DO UPDATE SET algo_version = excluded.algo_version, "
      "file_mtime = excluded.file_mtime, file_size = excluded.file_size, "
      "start_ms = excluded.start_ms, length_ms = excluded.length_ms, data = excluded.data, "
      "silences = excluded.silences, created_at = {}",
      kNow);
  return self(this).exec(ctx, sql, p.media_file_id, p.region, p.algo_version, p.file_mtime,
                         p.file_size, p.start_ms, p.length_ms, p.data, p.silences);
}

}  // namespace vc::db

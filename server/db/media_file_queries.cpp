/*
 * Stores and reads the rows of media_files for the scanner, the matcher and the file lists. A scan
 * reads the known rows with list_scan_files, writes new or changed files through
 * upsert_media_file, and moves the others between present and missing by id; rows are not deleted
 * here. Several statements also reset or keep match state, so a write here decides what
 * MatchQueries lists next. Shared column and filter fragments keep the statements in step, and the
 * strings built from them are cached in function-local statics.
 */
#include "db/media_file_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {

// The order is a contract with MediaFile, which is filled by position, so a column added here
// needs its field at the same place. Use plain names alone: media_file_columns splits this text at
// commas and would break an expression that holds one.
const std::string_view kMediaFileColumns =
    "id, library_id, path, size, mtime, status, parsed, probe, probe_error, container, "
    "video_codec, audio_codec, width, height, duration_ms, first_seen_at, last_seen_at, "
    "seen_in_scan, created_at, updated_at, movie_id, match_status, match_locked, "
    "match_candidates, match_error, matched_at, hdr, added_at, match_ignored, dv_profile, "
    "extra_kind, extra_of";

// Prefixes each column for use in joins: with alias f, "id, library_id, path" becomes "f.id,
// f.library_id, f.path". The order stays the same, so the result still fits MediaFile.
std::string media_file_columns(std::string_view alias) {
  std::string out;
  for (std::string_view rest = kMediaFileColumns; !rest.empty();) {
    // For the last column find gives npos; substr then takes all that is left, and the last line
    // of the loop empties rest to end it.
    const size_t comma = rest.find(',');
    std::string_view col = rest.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", alias, col);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

namespace {

// SQL text that SQLite evaluates on each run, so keeping it inside a cached statement is fine. Its
// fixed-width form lets list_recently_missing_files compare updated_at as text.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The first CASE is a flag for Dolby Vision files whose probe lacks the first extra.video entry: 1
// if the probe is NULL, not valid JSON or without that entry, 0 if the entry is there, and 0 for
// another hdr value. The order of the branches matters, as json_valid must run before json_type.
// The second CASE hands out updated_at just for rows without a probe.
constexpr std::string_view kScanColumns =
    "id, path, size, mtime, status, parsed, hdr, dv_profile, extra_kind, "
    // CASE, not OR: json_type fails on text that is not JSON, and only CASE
    // promises not to evaluate it then.
    "CASE WHEN hdr <> 'dolbyvision' THEN 0 WHEN probe IS NULL OR NOT json_valid(probe) THEN 1 "
    "WHEN json_type(probe, '$.extra.video[0]') IS NULL THEN 1 ELSE 0 END, "
    "CASE WHEN probe IS NULL THEN updated_at ELSE '' END";

// A NULL parameter switches its condition off. ?5 is a second pattern for the path and has effect
// just when ?4 is set; if ?5 alone is NULL, ?4 still decides. Callers bind ?1 to ?5 in this order,
// and the paged lists go on from ?6.
constexpr std::string_view kFileFilter =
    "library_id = ?1 AND extra_kind IS NULL "
    "AND (?2 IS NULL OR status = ?2) AND (?3 IS NULL OR match_status = ?3) "
    "AND (?4 IS NULL OR path LIKE ?4 OR path LIKE ?5)";

}  // namespace

// Takes every row of the library, missing files and extras too, so that a scan can recognise a
// file that comes back instead of treating it as new.
Result<std::vector<ListScanFilesRow>> MediaFileQueries::list_scan_files(const Context& ctx,
                                                                        int64_t library_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_files WHERE library_id = ?", kScanColumns);
  return self(this).query_all<ListScanFilesRow>(ctx, sql, library_id);
}

// Takes one path and a half-open range of paths. With exact "/m/a", low "/m/a/" and high "/m/a0",
// it finds /m/a and /m/a/x.mkv but not /m/ab.mkv, since "0" is the character right after "/". A
// range is used instead of LIKE, so % and _ in a folder name need no escaping.
Result<std::vector<ListScanFilesUnderRow>> MediaFileQueries::list_scan_files_under(
    const Context& ctx, int64_t library_id, std::string_view exact, std::string_view low,
    std::string_view high) const {
  // "+library_id" keeps SQLite off the library indexes: the unique path index
  // serves the range.
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files WHERE +library_id = ?1 "
      "AND (path = ?2 OR (path >= ?3 AND path < ?4))",
      kScanColumns);
  return self(this).query_all<ListScanFilesUnderRow>(ctx, sql, library_id, exact, low, high);
}

// The path is the key, so a known path keeps its id even when it moves to another library. On a
// conflict the match columns, extra_of and first_seen_at keep their values, and so does added_at:
// p.added_at counts for a new row alone. RETURNING gives the stored row on both paths, so the
// caller sees those kept values.
Result<MediaFile> MediaFileQueries::upsert_media_file(const Context& ctx,
                                                      const UpsertMediaFileParams& p) const {
  // 'present' is a literal among the values, so from there on the parameter numbers lag one behind
  // the columns: parsed is the sixth column but ?5. The bind order below follows the numbers.
  static const std::string sql = fmt::format(
      "INSERT INTO media_files (library_id, path, size, mtime, status, parsed, probe, probe_error, "
      "container, video_codec, audio_codec, width, height, duration_ms, last_seen_at, "
      "seen_in_scan, hdr, added_at, dv_profile, extra_kind) "
      "VALUES (?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, "
      "?17, ?18, ?19) "
      "ON CONFLICT (path) DO UPDATE SET library_id = excluded.library_id, size = excluded.size, "
      "mtime = excluded.mtime, parsed = excluded.parsed, probe = excluded.probe, "
      "probe_error = excluded.probe_error, container = excluded.container, "
      "video_codec = excluded.video_codec, audio_codec = excluded.audio_codec, "
      "width = excluded.width, height = excluded.height, duration_ms = excluded.duration_ms, "
      "last_seen_at = excluded.last_seen_at, seen_in_scan = excluded.seen_in_scan, "
      "hdr = excluded.hdr, dv_profile = excluded.dv_profile, extra_kind = excluded.extra_kind, "
      "status = 'present', updated_at = {} RETURNING {}",
      kNow, kMediaFileColumns);
  return self(this).query_one<MediaFile>(
      ctx, sql, p.library_id, p.path, p.size, p.mtime, p.parsed, p.probe, p.probe_error,
      p.container, p.video_codec, p.audio_codec, p.width, p.height, p.duration_ms, p.last_seen_at,
      p.seen_in_scan, p.hdr, p.added_at, p.dv_profile, p.extra_kind);
}

// The status test keeps updated_at of files already missing, so a repeated call does not make an
// old loss look recent to list_recently_missing_files. The result counts the rows that changed and
// can be less than the number of ids.
Result<int64_t> MediaFileQueries::mark_media_files_missing(const Context& ctx,
                                                           std::span<const int64_t> ids) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET status = 'missing', updated_at = {} "
      "WHERE status = 'present' AND id IN (/*IDS*/)",
      kNow);
  return self(this).exec_rows(ctx, sql, Ids(ids));
}

// Brings back files that were not present. A file already present is skipped and keeps its
// last_seen_at and seen_in_scan, so unchanged files cost no write and those columns do not prove
// that the latest scan saw it.
Result<int64_t> MediaFileQueries::mark_media_files_seen(const Context& ctx,
                                                        std::string_view seen_at,
                                                        int64_t scan_token,
                                                        std::span<const int64_t> ids) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET status = 'present', last_seen_at = ?1, seen_in_scan = ?2, "
      "updated_at = {} WHERE status <> 'present' AND id IN (/*IDS*/)",
      kNow);
  return self(this).exec_rows(ctx, sql, seen_at, scan_token, Ids(ids));
}

// Uses updated_at as the time of loss, with since itself included. Size and mtime can identify a
// file that turned up under a new path, whose added_at can then be carried over; the newest loss
// comes first, so it wins when several are alike.
Result<std::vector<ListRecentlyMissingFilesRow>> MediaFileQueries::list_recently_missing_files(
    const Context& ctx, int64_t library_id, std::string_view since) const {
  return self(this).query_all<ListRecentlyMissingFilesRow>(
      ctx,
      "SELECT size, mtime, added_at FROM media_files WHERE library_id = ?1 "
      "AND status = 'missing' AND updated_at >= ?2 ORDER BY updated_at DESC",
      library_id, since);
}

// Leaves updated_at as it was, unlike most writes here.
Status MediaFileQueries::set_media_file_added_at(const Context& ctx, std::string_view added_at,
                                                 int64_t id) const {
  return self(this).exec(ctx, "UPDATE media_files SET added_at = ? WHERE id = ?", added_at, id);
}

// A new reading of the name gives a failed lookup another chance: an unlocked file that is
// unmatched or failed becomes pending and loses its error, while a matched or locked one keeps
// both. SQLite evaluates all right-hand sides against the old row, so the second CASE still sees
// the old match_status although the first one changes it.
Status MediaFileQueries::update_media_file_parsed(const Context& ctx, std::string_view parsed,
                                                  int64_t id) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET parsed = ?1, updated_at = {0}, "
      "match_status = CASE WHEN match_locked = 0 AND match_status IN ('unmatched', 'failed') "
      "THEN 'pending' ELSE match_status END, "
      "match_error = CASE WHEN match_locked = 0 AND match_status IN ('unmatched', 'failed') "
      "THEN NULL ELSE match_error END WHERE id = ?2",
      kNow);
  return self(this).exec(ctx, sql, parsed, id);
}

// Changing what a file is makes its old match meaningless, so the movie, candidates, error and
// lock are all cleared, and the file starts again as pending. Set a match after this call, not
// before. A null extra_kind turns an extra back into a main file, which the match lists then pick
// up. match_ignored is kept.
Status MediaFileQueries::set_media_file_extra(const Context& ctx,
                                              std::optional<std::string_view> extra_kind,
                                              int64_t id) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET extra_kind = ?1, extra_of = NULL, movie_id = NULL, "
      "match_status = 'pending', match_locked = 0, match_candidates = NULL, match_error = NULL, "
      "matched_at = NULL, updated_at = {} WHERE id = ?2",
      kNow);
  return self(this).exec(ctx, sql, extra_kind, id);
}

// Includes trailers whose extra_of is still NULL, so a caller can link those as well as check the
// ones already linked.
Result<std::vector<ListLibraryTrailersRow>> MediaFileQueries::list_library_trailers(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_all<ListLibraryTrailersRow>(
      ctx,
      "SELECT id, path, extra_of FROM media_files WHERE library_id = ? AND status = 'present' "
      "AND extra_kind = 'trailer' ORDER BY path",
      library_id);
}

// Not tied to a library or a status, so missing files and extras are found too. low is included
// and high is not.
Result<std::vector<ListPathsUnderRow>> MediaFileQueries::list_paths_under(
    const Context& ctx, std::string_view low, std::string_view high) const {
  return self(this).query_all<ListPathsUnderRow>(
      ctx, "SELECT id, path FROM media_files WHERE path >= ? AND path < ? ORDER BY path", low,
      high);
}

// Filters the ids as well as loading them: missing, extra and ignored files drop out without an
// error. The result can thus be shorter than ids, and it comes in path order, so match rows by id
// and not by position.
Result<std::vector<ListLinkTargetsRow>> MediaFileQueries::list_link_targets(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).query_all<ListLinkTargetsRow>(
      ctx,
      "SELECT id, path, movie_id FROM media_files WHERE status = 'present' "
      "AND extra_kind IS NULL AND match_ignored = 0 AND id IN (/*IDS*/) ORDER BY path",
      Ids(ids));
}

// A null movie_id unlinks the extra. extra_of is separate from movie_id, which names the movie
// that a main file plays.
Status MediaFileQueries::set_media_file_extra_of(const Context& ctx,
                                                 std::optional<int64_t> movie_id,
                                                 int64_t id) const {
  static const std::string sql =
      fmt::format("UPDATE media_files SET extra_of = ?, updated_at = {} WHERE id = ?", kNow);
  return self(this).exec(ctx, sql, movie_id, id);
}

// INDEXED BY makes the statement fail if this index cannot serve it, instead of quietly reading
// the whole table.
Result<std::vector<ListMovieTrailerFilesRow>> MediaFileQueries::list_movie_trailer_files(
    const Context& ctx, int64_t movie_id) const {
  return self(this).query_all<ListMovieTrailerFilesRow>(
      ctx,
      "SELECT id, path, size, duration_ms FROM media_files INDEXED BY media_files_extra_of_idx "
      "WHERE extra_of = ? AND status = 'present' AND extra_kind = 'trailer' ORDER BY path",
      movie_id);
}

// Shares kFileFilter with list_media_files, so the total fits the pages as long as both get the
// same filter.
Result<int64_t> MediaFileQueries::count_media_files(const Context& ctx, int64_t library_id,
                                                    const FileFilter& f) const {
  static const std::string sql =
      fmt::format("SELECT count(*) FROM media_files WHERE {}", kFileFilter);
  return self(this).query_one<int64_t>(ctx, sql, library_id, f.status, f.match_status, f.path_like,
                                       f.path_like_alt);
}

// Offset is bound as ?6 and limit as ?7, though LIMIT stands first in the text; swapping the
// arguments would swap their meaning. Offset 50 with limit 25 gives rows 51 to 75. Paths are
// unique, so the order has no ties that could shift between pages.
Result<std::vector<MediaFile>> MediaFileQueries::list_media_files(const Context& ctx,
                                                                  int64_t library_id,
                                                                  const FileFilter& f,
                                                                  int64_t offset,
                                                                  int64_t limit) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_files WHERE {} ORDER BY path LIMIT ?7 OFFSET ?6",
                  kMediaFileColumns, kFileFilter);
  return self(this).query_all<MediaFile>(ctx, sql, library_id, f.status, f.match_status,
                                         f.path_like, f.path_like_alt, offset, limit);
}

// Counts files with a probe_error, under the same filter as the full list. Keep the probe_error
// test in step with list_unreadable_media_files, or the total no longer fits its pages.
Result<int64_t> MediaFileQueries::count_unreadable_media_files(const Context& ctx,
                                                               int64_t library_id,
                                                               const FileFilter& f) const {
  static const std::string sql = fmt::format(
      "SELECT count(*) FROM media_files INDEXED BY media_files_unreadable_idx "
      "WHERE probe_error IS NOT NULL AND {}",
      kFileFilter);
  return self(this).query_one<int64_t>(ctx, sql, library_id, f.status, f.match_status, f.path_like,
                                       f.path_like_alt);
}

Result<std::vector<MediaFile>> MediaFileQueries::list_unreadable_media_files(const Context& ctx,
                                                                             int64_t library_id,
                                                                             const FileFilter& f,
                                                                             int64_t offset,
                                                                             int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files INDEXED BY media_files_unreadable_idx "
      "WHERE probe_error IS NOT NULL AND {} ORDER BY path LIMIT ?7 OFFSET ?6",
      kMediaFileColumns, kFileFilter);
  return self(this).query_all<MediaFile>(ctx, sql, library_id, f.status, f.match_status,
                                         f.path_like, f.path_like_alt, offset, limit);
}

// Extras are left out. A recording counts once it has a movie or an episode link, while
// MatchQueries leaves recordings out altogether, so the two counts need not agree.
Result<std::vector<CountMediaFilesByStatusRow>> MediaFileQueries::count_media_files_by_status(
    const Context& ctx) const {
  // A recording that is no title's file (one set by time, or not yet
  // matched) is a recording, not a file of its library. The recordings'
  // ids are few and read once; only their files look for an episode link.
  static const std::string sql = fmt::format(
      "SELECT library_id, status, count(*) FROM media_files WHERE extra_kind IS NULL "
      "AND NOT (id IN ({}) AND movie_id IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM episode_files ef WHERE ef.media_file_id = media_files.id)) "
      "GROUP BY library_id, status",
      kRecordingFileIds);
  return self(this).query_all<CountMediaFilesByStatusRow>(ctx, sql);
}

// Main files alone, in no fixed order; a caller that needs one must sort.
Result<std::vector<std::string>> MediaFileQueries::list_library_present_paths(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_all<std::string>(
      ctx,
      "SELECT path FROM media_files WHERE library_id = ? AND status = 'present' "
      "AND extra_kind IS NULL",
      library_id);
}

// Finds a file in any state, missing ones and extras too, so the caller has to look at status
// itself. An unknown id gives kNoRows.
Result<MediaFile> MediaFileQueries::get_media_file(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_files WHERE id = ?", kMediaFileColumns);
  return self(this).query_one<MediaFile>(ctx, sql, id);
}

// A file can hold several episodes; the lowest season and number stands for it, so one with
// episodes 3 and 4 gives 3. A file without an episode link, such as a movie, gives kNoRows.
Result<GetFileEpisodeRow> MediaFileQueries::get_file_episode(const Context& ctx, int64_t id) const {
  return self(this).query_one<GetFileEpisodeRow>(
      ctx,
      "SELECT e.id, e.show_id, s.number, e.number FROM episode_files ef "
      "JOIN episodes e ON e.id = ef.episode_id JOIN seasons s ON s.id = e.season_id "
      "WHERE ef.media_file_id = ? ORDER BY s.number, e.number LIMIT 1",
      id);
}

}  // namespace vc::db

/*
 * Holds the SQL for library rows, their folders, scan results, removal counts, per-file keys and
 * path-prefix rewrites. The methods keep no state of their own: each picks a statement, binds its
 * arguments in placeholder order and runs it on the QueryCore that self(this) gives. Shared column
 * lists and filter text keep statements that fill the same row type in step. No method opens a
 * transaction, so a caller that needs several of them to succeed or fail together has to wrap them
 * in one.
 */
#include "db/library_queries.h"

#include <fmt/format.h>

#include "base/path.h"
#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// Listed in the same order as the fields of Library. Both SELECT and RETURNING use it, so a column
// added here needs its field at the same place in the struct.
constexpr std::string_view kLibraryColumns =
    "id, type, name, path, created_at, updated_at, last_scanned_at, last_scan_error, "
    "last_scan_error_at";
// Matches the field order of LibraryFolder. The parsed_with column is not part of that row and has
// its own getter and setter.
constexpr std::string_view kFolderColumns =
    "id, library_id, path, position, last_scanned_at, last_scan_error, last_scan_error_at, "
    "created_at, updated_at";
// SQL text that is formatted into a statement, not a value to bind. It gives UTC with
// milliseconds, in the form 2026-01-01T00:00:00.000Z, so stored times sort correctly as text.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The five filters of a library's file list, as ?1 … ?5.
constexpr std::string_view kFileFilter =
    "library_id = ?1 AND extra_kind IS NULL "
    "AND (?2 IS NULL OR status = ?2) AND (?3 IS NULL OR match_status = ?3) "
    "AND (?4 IS NULL OR path LIKE ?4 OR path LIKE ?5)";

// A prefix rewrite: ?1 the new prefix, ?2 the old one, ?3 the old one
// followed by the separator. The rest of the path keeps its letter case.
std::string rewrite_sql(std::string_view table, bool whole_path_matches,
                        std::string_view extra_test = {}) {
  // With old prefix /media/a and new prefix /mnt/b, the path /Media/A/Film.mkv matches on its
  // first 9 characters; substr from character 9 keeps /Film.mkv, giving /mnt/b/Film.mkv.
  // /media/ab/x fails, as its ninth character is no separator. Comparing with substr rather than
  // LIKE keeps % and _ in folder names literal. The parentheses make extra_test apply to both
  // sides of the OR.
  return fmt::format(
      "UPDATE {0} SET path = ?1 || substr(path, length(?2) + 1) "
      "WHERE {1}(lower(substr(path, 1, length(?3))) = lower(?3){2})",
      table, extra_test, whole_path_matches ? " OR lower(path) = lower(?2)" : "");
}

// Brings both prefixes into the form that the statement from rewrite_sql expects, then returns the
// number of rows changed.
Result<int64_t> rewrite(const QueryCore& q, const Context& ctx, const std::string& sql,
                        std::string_view new_prefix, std::string_view old_prefix) {
  // Stored prefixes never end in a separator; the inside test adds exactly one.
  const std::string inside = path::range_start(old_prefix);
  // A view into inside without its last character, the separator, so inside has to live until the
  // statement has run.
  const std::string_view old_clean = std::string_view(inside).substr(0, inside.size() - 1);
  // The kept rest of a path starts with a separator, so one left at the end of the new prefix
  // would be doubled: /mnt/b/ plus /Film.mkv. The size test keeps the last remaining character
  // from being removed.
  std::string new_clean(new_prefix);
  while (new_clean.size() > 1 && new_clean.back() == path::kSep) new_clean.pop_back();
  return q.exec_rows(ctx, sql, new_clean, old_clean, inside);
}

}  // namespace

// EXISTS gives one row whether or not there are libraries, so an empty table is a plain false and
// not kNoRows.
Result<bool> LibraryQueries::has_libraries(const Context& ctx) const {
  return self(this).query_one<bool>(ctx, "SELECT EXISTS (SELECT 1 FROM libraries)");
}

// An unknown id comes back as the error kNoRows. The static statement text is built on the first
// call and reused after that, here and in the methods below.
Result<Library> LibraryQueries::get_library(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM libraries WHERE id = ?", kLibraryColumns);
  return self(this).query_one<Library>(ctx, sql, id);
}

Result<std::vector<Library>> LibraryQueries::list_libraries(const Context& ctx) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM libraries ORDER BY type, name", kLibraryColumns);
  return self(this).query_all<Library>(ctx, sql);
}

// RETURNING hands back the stored row, with its new id and the values the database filled in,
// without a second query.
Result<Library> LibraryQueries::create_library(const Context& ctx, std::string_view type,
                                               std::string_view name, std::string_view path) const {
  static const std::string sql =
      "INSERT INTO libraries (type, name, path) VALUES (?, ?, ?) RETURNING " +
      std::string(kLibraryColumns);
  return self(this).query_one<Library>(ctx, sql, type, name, path);
}

// The id is the last argument because it is bound to the last placeholder. An unknown id updates
// nothing, and the empty RETURNING then becomes kNoRows.
Result<Library> LibraryQueries::update_library(const Context& ctx, std::string_view name,
                                               std::string_view path, int64_t id) const {
  static const std::string sql =
      "UPDATE libraries SET name = ?, path = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "WHERE id = ? RETURNING " +
      std::string(kLibraryColumns);
  return self(this).query_one<Library>(ctx, sql, name, path, id);
}

// The delete cascades, so a merge has to move everything it wants to keep out of the library
// before calling this.
Status LibraryQueries::delete_library(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM libraries WHERE id = ?", id);
}

Result<LibraryFolder> LibraryQueries::get_library_folder(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM library_folders WHERE id = ?", kFolderColumns);
  return self(this).query_one<LibraryFolder>(ctx, sql, id);
}

// Positions are not proven unique here, so the id settles ties and keeps the order stable between
// calls.
Result<std::vector<LibraryFolder>> LibraryQueries::list_library_folders(const Context& ctx,
                                                                        int64_t library_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM library_folders WHERE library_id = ? ORDER BY position, id", kFolderColumns);
  return self(this).query_all<LibraryFolder>(ctx, sql, library_id);
}

// Reads the counter without changing it. A caller can keep the number beside its computed counts
// and recompute when a later read differs.
Result<int64_t> LibraryQueries::library_counts_version(const Context& ctx) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT version FROM change_versions WHERE name = 'library_counts'");
}

// Sorting by library first puts the folders of one library next to each other, in the same order
// as list_library_folders gives them.
Result<std::vector<LibraryFolder>> LibraryQueries::list_folders(const Context& ctx) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM library_folders ORDER BY library_id, position, id", kFolderColumns);
  return self(this).query_all<LibraryFolder>(ctx, sql);
}

// MAX over no rows is NULL, which COALESCE turns into 0 for a first folder. Positions 0 and 2 give
// 3: a gap left by a deleted folder is not filled. ?1 appears twice in the statement but is bound
// once.
Result<LibraryFolder> LibraryQueries::create_library_folder(const Context& ctx, int64_t library_id,
                                                            std::string_view path) const {
  static const std::string sql = fmt::format(
      "INSERT INTO library_folders (library_id, path, position) "
      "VALUES (?1, ?2, (SELECT COALESCE(MAX(position) + 1, 0) FROM library_folders "
      "WHERE library_id = ?1)) RETURNING {}",
      kFolderColumns);
  return self(this).query_one<LibraryFolder>(ctx, sql, library_id, path);
}

// If the target has one folder at position 0, two folders moved in turn get 1 and 2. Moving a
// folder into the library it is already in also sends it to the end, since its own position counts
// in the MAX. Only the folder row changes; the files in it have to be moved separately.
Status LibraryQueries::move_library_folder(const Context& ctx, int64_t target_library_id,
                                           int64_t folder_id) const {
  static const std::string sql = fmt::format(
      "UPDATE library_folders SET library_id = ?1, "
      "position = (SELECT COALESCE(MAX(position) + 1, 0) FROM library_folders "
      "WHERE library_id = ?1), updated_at = {} WHERE id = ?2",
      kNow);
  return self(this).exec(ctx, sql, target_library_id, folder_id);
}

// The other folders keep their positions. The gap does no harm, because new positions are taken
// from the maximum and not from the number of folders.
Status LibraryQueries::delete_library_folder(const Context& ctx, int64_t folder_id) const {
  return self(this).exec(ctx, "DELETE FROM library_folders WHERE id = ?", folder_id);
}

// Unlike update_library it leaves the name alone and returns no row, so an unknown id is not
// reported as kNoRows.
Status LibraryQueries::set_library_path(const Context& ctx, std::string_view path,
                                        int64_t library_id) const {
  static const std::string sql =
      fmt::format("UPDATE libraries SET path = ?, updated_at = {} WHERE id = ?", kNow);
  return self(this).exec(ctx, sql, path, library_id);
}

Status LibraryQueries::touch_library(const Context& ctx, int64_t library_id) const {
  static const std::string sql =
      fmt::format("UPDATE libraries SET updated_at = {} WHERE id = ?", kNow);
  return self(this).exec(ctx, sql, library_id);
}

// The time and the cleared error are written in one statement, so a reader never sees a new scan
// time beside an old error. An absent time is stored as NULL, the same as never scanned.
Status LibraryQueries::set_library_scanned_at(const Context& ctx,
                                              std::optional<std::string_view> at,
                                              int64_t library_id) const {
  static const std::string sql = fmt::format(
      "UPDATE libraries SET last_scanned_at = ?, last_scan_error = NULL, "
      "last_scan_error_at = NULL, updated_at = {} WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, at, library_id);
}

// Writes the folder's row only; the library has scan columns of its own, set by
// set_library_scanned_at.
Status LibraryQueries::set_library_folder_scanned_at(const Context& ctx,
                                                     std::optional<std::string_view> at,
                                                     int64_t folder_id) const {
  static const std::string sql = fmt::format(
      "UPDATE library_folders SET last_scanned_at = ?, last_scan_error = NULL, "
      "last_scan_error_at = NULL, updated_at = {} WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, at, folder_id);
}

// last_scanned_at is left out on purpose of the SET list, so the time of the last clean scan
// survives a failure. Passing no error and no time clears the two error columns.
Status LibraryQueries::set_library_scan_error(const Context& ctx,
                                              std::optional<std::string_view> error,
                                              std::optional<std::string_view> at,
                                              int64_t library_id) const {
  static const std::string sql = fmt::format(
      "UPDATE libraries SET last_scan_error = ?, last_scan_error_at = ?, updated_at = {} "
      "WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, error, at, library_id);
}

// The folder's counterpart. The error stays until a clean scan, or set_library_folder_unscanned,
// clears it.
Status LibraryQueries::set_library_folder_scan_error(const Context& ctx,
                                                     std::optional<std::string_view> error,
                                                     std::optional<std::string_view> at,
                                                     int64_t folder_id) const {
  static const std::string sql = fmt::format(
      "UPDATE library_folders SET last_scan_error = ?, last_scan_error_at = ?, updated_at = {} "
      "WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, error, at, folder_id);
}

// parsed_with is cleared along with the scan time, because it describes the files as of a clean
// scan that no longer counts. move_library_folder keeps these columns, so a moved folder that must
// be read again needs this call as well.
Status LibraryQueries::set_library_folder_unscanned(const Context& ctx, int64_t folder_id) const {
  static const std::string sql = fmt::format(
      "UPDATE library_folders SET last_scanned_at = NULL, last_scan_error = NULL, "
      "last_scan_error_at = NULL, parsed_with = NULL, updated_at = {} WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, folder_id);
}

// There are two kinds of nothing: an unknown folder is the error kNoRows, while a known folder
// whose column is NULL succeeds with an empty optional.
Result<std::optional<std::string>> LibraryQueries::get_library_folder_parsed_with(
    const Context& ctx, int64_t folder_id) const {
  return self(this).query_one<std::optional<std::string>>(
      ctx, "SELECT parsed_with FROM library_folders WHERE id = ?", folder_id);
}

// Unlike the scan setters above, this leaves updated_at as it was.
Status LibraryQueries::set_library_folder_parsed_with(const Context& ctx, std::string_view with,
                                                      int64_t folder_id) const {
  return self(this).exec(ctx, "UPDATE library_folders SET parsed_with = ? WHERE id = ?", with,
                         folder_id);
}

// Four independent counts in a single row, in the field order of CountLibraryRemovalRow, so an
// unknown library gives zeros rather than kNoRows. Extras are left out of the file count. INDEXED
// BY makes SQLite refuse the statement if that index is missing, so the index cannot be renamed or
// dropped without changing this text.
Result<CountLibraryRemovalRow> LibraryQueries::count_library_removal(const Context& ctx,
                                                                     int64_t library_id) const {
  return self(this).query_one<CountLibraryRemovalRow>(
      ctx,
      "SELECT (SELECT count(*) FROM movies WHERE library_id = ?1), "
      "(SELECT count(*) FROM shows WHERE library_id = ?1), "
      "(SELECT count(*) FROM episodes e JOIN shows s ON s.id = e.show_id WHERE s.library_id = ?1), "
      "(SELECT count(*) FROM media_files INDEXED BY media_files_library_status_idx "
      "WHERE library_id = ?1 AND extra_kind IS NULL)",
      library_id);
}

// SQLite does not reorder a CROSS JOIN, so the marks are walked first and each title is looked up
// by its id. UNION ALL keeps every mark, while people are counted once. Marks of ann (one
// completed, one not) and bob (one completed) give watched 2, in_progress 1, people 2. SUM over no
// marks is NULL, hence the COALESCE to 0.
Result<CountLibraryWatchStateRow> LibraryQueries::count_library_watch_state(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_one<CountLibraryWatchStateRow>(
      ctx,
      "WITH marks AS ("
      " SELECT w.user_id, w.completed FROM watch_state w INDEXED BY watch_state_item_idx "
      " CROSS JOIN movies m "
      " WHERE w.item_type = 'movie' AND m.id = w.item_id AND m.library_id = ?1 "
      " UNION ALL "
      " SELECT w.user_id, w.completed FROM watch_state w INDEXED BY watch_state_item_idx "
      " CROSS JOIN episodes e CROSS JOIN shows s "
      " WHERE w.item_type = 'episode' AND e.id = w.item_id AND s.id = e.show_id "
      " AND s.library_id = ?1) "
      "SELECT COALESCE(SUM(completed <> 0), 0), COALESCE(SUM(completed = 0), 0), "
      "count(DISTINCT user_id) FROM marks",
      library_id);
}

// A file is dropped only when three things hold together: it is a recording, it has no movie and
// it has no episode link. A recording that was linked to a title stays, and so does an ordinary
// file without one.
Result<std::vector<ListFileStatusKeysRow>> LibraryQueries::list_file_status_keys(
    const Context& ctx) const {
  // As count_media_files_by_status: a recording no title has is left out.
  static const std::string sql = fmt::format(
      "SELECT id, library_id, status FROM media_files INDEXED BY media_files_library_status_idx "
      "WHERE extra_kind IS NULL AND NOT (id IN ({}) AND movie_id IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM episode_files ef WHERE ef.media_file_id = media_files.id))",
      kRecordingFileIds);
  return self(this).query_all<ListFileStatusKeysRow>(ctx, sql);
}

// Stricter than list_file_status_keys: a recording is left out even when it has a title. NOT IN is
// never true once its list holds a NULL, so this relies on kRecordingFileIds yielding none.
Result<std::vector<ListFilesToMatchKeysRow>> LibraryQueries::list_files_to_match_keys(
    const Context& ctx) const {
  static const std::string sql = fmt::format(
      "SELECT id, library_id, match_status FROM media_files INDEXED BY media_files_match_idx "
      "WHERE match_status IN ('pending', 'unmatched', 'failed') AND extra_kind IS NULL "
      "AND status = 'present' AND match_ignored = 0 "
      "AND id NOT IN ({})",
      kRecordingFileIds);
  return self(this).query_all<ListFilesToMatchKeysRow>(ctx, sql);
}

// The path is that of the file itself; finding the folder it lies in is left to the caller. The
// rows come in no promised order.
Result<std::vector<ListPresentFileFoldersRow>> LibraryQueries::list_present_file_folders(
    const Context& ctx) const {
  return self(this).query_all<ListPresentFileFoldersRow>(
      ctx,
      "SELECT id, library_id, path FROM media_files INDEXED BY media_files_library_status_idx "
      "WHERE status = 'present' AND extra_kind IS NULL");
}

// An absent filter is bound as NULL, which makes its "IS NULL OR" test true for every row. If only
// path_like is given, LIKE against the NULL second pattern matches nothing and the first one
// decides alone. path_like_alt without path_like has no effect.
Result<std::vector<ListLibraryFileKeysRow>> LibraryQueries::list_library_file_keys(
    const Context& ctx, int64_t library_id, const FileFilter& f) const {
  static const std::string sql =
      fmt::format("SELECT id, status FROM media_files WHERE {} ORDER BY path", kFileFilter);
  return self(this).query_all<ListLibraryFileKeysRow>(ctx, sql, library_id, f.status,
                                                      f.match_status, f.path_like, f.path_like_alt);
}

// The same filter and the same binding order as list_library_file_keys, narrowed to files with a
// stored probe error. Both rely on ?1 to ?5 meaning the same in kFileFilter, so a change there
// affects the two together.
Result<std::vector<ListUnreadableFileKeysRow>> LibraryQueries::list_unreadable_file_keys(
    const Context& ctx, int64_t library_id, const FileFilter& f) const {
  static const std::string sql = fmt::format(
      "SELECT id, status FROM media_files INDEXED BY media_files_unreadable_idx "
      "WHERE probe_error IS NOT NULL AND {} ORDER BY path",
      kFileFilter);
  return self(this).query_all<ListUnreadableFileKeysRow>(
      ctx, sql, library_id, f.status, f.match_status, f.path_like, f.path_like_alt);
}

// The ids take the place of the IDS marker. Without an ORDER BY the rows need not follow the order
// of ids, an unknown id has no row and a repeated one still gives a single row, so match results
// by id and not by index. A file linked to episodes 7 and 9 reports 7.
Result<std::vector<ListFileRefsByIDsRow>> LibraryQueries::list_file_refs_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).query_all<ListFileRefsByIDsRow>(
      ctx,
      "SELECT f.id, f.path, f.height, f.movie_id, "
      "COALESCE((SELECT MIN(ef.episode_id) FROM episode_files ef WHERE ef.media_file_id = f.id), "
      "0) "
      "FROM media_files f WHERE f.id IN (/*IDS*/)",
      Ids(ids));
}

// A folder can itself be the prefix, so the whole-path match is on: replacing /media/a rewrites
// both /media/a and /media/a/films.
Result<int64_t> LibraryQueries::replace_folder_path_prefix(const Context& ctx,
                                                           std::string_view new_prefix,
                                                           std::string_view old_prefix) const {
  static const std::string sql = rewrite_sql("library_folders", true);
  return rewrite(self(this), ctx, sql, new_prefix, old_prefix);
}

// Changes the libraries table only. The same path is also stored in library_folders, so
// replace_folder_path_prefix has to run with the same prefixes to keep the two in step.
Result<int64_t> LibraryQueries::replace_library_path_prefix(const Context& ctx,
                                                            std::string_view new_prefix,
                                                            std::string_view old_prefix) const {
  static const std::string sql = rewrite_sql("libraries", true);
  return rewrite(self(this), ctx, sql, new_prefix, old_prefix);
}

// The whole-path match is off, as the prefix names a folder and a file can only lie inside it. A
// stored file path equal to the prefix is left unchanged.
Result<int64_t> LibraryQueries::replace_file_path_prefix(const Context& ctx,
                                                         std::string_view new_prefix,
                                                         std::string_view old_prefix) const {
  static const std::string sql = rewrite_sql("media_files", false);
  return rewrite(self(this), ctx, sql, new_prefix, old_prefix);
}

// A recording may have no path yet, and such rows are skipped by the extra test. Only the path
// column is rewritten; the JSON in the data column stays as it is.
Result<int64_t> LibraryQueries::replace_recording_path_prefix(const Context& ctx,
                                                              std::string_view new_prefix,
                                                              std::string_view old_prefix) const {
  static const std::string sql = rewrite_sql("live_tv_recordings", false, "path IS NOT NULL AND ");
  return rewrite(self(this), ctx, sql, new_prefix, old_prefix);
}

}  // namespace vc::db

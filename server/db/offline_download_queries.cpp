/*
 * Runs every statement over offline_downloads, one SQL call per method. Reads take their select
 * list from kColumns, so a row fills OfflineDownload by position. The record's two states move
 * apart from each other: device_state through the mark and set calls, state through the init hash,
 * restart and revoke calls. Where a change depends on the current state, the WHERE clause tests
 * it, so check and write are one step. A change that does not apply matches no row and still
 * returns success.
 */
#include "db/offline_download_queries.h"

#include <fmt/format.h>

#include "db/queries.h"
#include "db/title_queries.h"

namespace vc::db {
namespace {

// SQL text for the current UTC time in milliseconds, such as 2026-01-01T00:00:00.000Z; the fixed
// width makes text order time order. It has to be formatted into a statement: bound as a parameter
// it would be stored as these very characters.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The order must stay that of OfflineDownload's described members, because values are read by
// position. Names must be parted by exactly a comma and one space, which columns() splits on.
constexpr std::string_view kColumns =
    "id, public_id, user_id, device_key, device_name, media_file_id, item_type, item_id, item, "
    "file_size, file_mtime, mode, quality, request, init_hash, size_bytes, bytes_sent, state, "
    "device_state, created_at, completed_at, synced_at, revoked_at, revoked_by, revoked_by_user";

// Puts the table alias before each name, so "id, public_id" with alias d becomes "d.id,
// d.public_id". The joined list needs it: users has an id too, and a bare id would be ambiguous.
std::string columns(std::string_view alias) {
  std::string out;
  std::string_view rest = kColumns;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    if (!out.empty()) out += ", ";
    // For the last name comma is npos, and substr then takes all that is left.
    out += fmt::format("{}.{}", alias, rest.substr(0, comma));
    // npos has to be tested before 2 is added: the sum would wrap round to 1 and the loop would go
    // on with a cut-off name.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
  }
  return out;
}

}  // namespace

Result<OfflineDownload> OfflineDownloadQueries::create_offline_download(
    const Context& ctx, const CreateOfflineDownloadParams& p) const {
  // The states, counters and times are not in the insert, so the table's defaults fill them, and
  // RETURNING hands the finished row back without a second read. The string is built once, on the
  // first call.
  static const std::string sql = fmt::format(
      "INSERT INTO offline_downloads (public_id, user_id, device_key, device_name, "
      "media_file_id, item_type, item_id, item, file_size, file_mtime, mode, quality, request, "
      "size_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING {}",
      kColumns);
  // Values bind by position, so this order must follow the column list above; two swapped strings
  // would be stored without an error.
  return self(this).query_one<OfflineDownload>(
      ctx, sql, p.public_id, p.user_id, p.device_key, p.device_name, p.media_file_id, p.item_type,
      p.item_id, p.item, p.file_size, p.file_mtime, p.mode, p.quality, p.request, p.size_bytes);
}

Status OfflineDownloadQueries::delete_device_file_downloads(
    const Context& ctx, int64_t user_id, std::string_view device_key,
    std::optional<int64_t> media_file_id) const {
  // An absent file binds as NULL, and "= NULL" is true for no row, not even for records whose own
  // file is NULL. Written with IS, this would delete all the device's records that have lost their
  // file.
  return self(this).exec(
      ctx,
      "DELETE FROM offline_downloads WHERE user_id = ? AND device_key = ? AND media_file_id = ?",
      user_id, device_key, media_file_id);
}

Result<OfflineDownload> OfflineDownloadQueries::get_offline_download(
    const Context& ctx, std::string_view public_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM offline_downloads WHERE public_id = ?", kColumns);
  // The search is by public_id alone; the row's user_id tells whose record it is. No match comes
  // back as the kNoRows error.
  return self(this).query_one<OfflineDownload>(ctx, sql, public_id);
}

Result<std::vector<OfflineDownload>> OfflineDownloadQueries::list_user_offline_downloads(
    const Context& ctx, int64_t user_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM offline_downloads WHERE user_id = ? ORDER BY id DESC", kColumns);
  return self(this).query_all<OfflineDownload>(ctx, sql, user_id);
}

Result<std::vector<OfflineDownload>> OfflineDownloadQueries::list_device_offline_downloads(
    const Context& ctx, int64_t user_id, std::string_view device_key) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM offline_downloads WHERE user_id = ? AND device_key = ? ORDER BY id DESC",
      kColumns);
  return self(this).query_all<OfflineDownload>(ctx, sql, user_id, device_key);
}

Result<std::vector<ListAllOfflineDownloadsRow>> OfflineDownloadQueries::list_all_offline_downloads(
    const Context& ctx) const {
  // The revoking admin needs a LEFT JOIN: revoked_by_user is NULL for a record that is not revoked
  // or was revoked for "access", and an inner join would drop those rows. COALESCE then gives an
  // empty name, as revoked_by_name cannot hold NULL.
  static const std::string sql = fmt::format(
      "SELECT {}, u.name, u.is_admin, COALESCE(r.name, '') FROM offline_downloads d "
      "JOIN users u ON u.id = d.user_id LEFT JOIN users r ON r.id = d.revoked_by_user "
      "ORDER BY d.id DESC",
      columns("d"));
  return query_joined<ListAllOfflineDownloadsRow>(
      self(this).db(), ctx, sql, [](const Row& row) -> Result<ListAllOfflineDownloadsRow> {
        ListAllOfflineDownloadsRow out;
        int col = 0;
        // This moves col from 0 past the record's 25 columns, so the owner's name, the owner's
        // admin flag and the admin's name are read at 25, 26 and 27. A column added to kColumns
        // and the struct together shifts them by itself.
        TRY(detail::scan_members(row, col, out.offline_download));
        TRY(detail::scan_value(row, col, out.user_name));
        TRY(detail::scan_value(row, col + 1, out.user_is_admin));
        TRY(detail::scan_value(row, col + 2, out.revoked_by_name));
        return out;
      });
}

Status OfflineDownloadQueries::mark_offline_downloading(const Context& ctx, int64_t id) const {
  // The test for 'queued' makes repeated serving harmless: a record already 'downloading' or
  // 'downloaded' is not moved back.
  return self(this).exec(ctx,
                         "UPDATE offline_downloads SET device_state = 'downloading' "
                         "WHERE id = ? AND device_state = 'queued'",
                         id);
}

Status OfflineDownloadQueries::set_offline_device_state(const Context& ctx,
                                                        std::string_view device_state, int64_t size,
                                                        int64_t id) const {
  // Numbered parameters let the state and the size be used twice while each is bound once. With
  // 100 stored, a reported size of 0 keeps 100 and 250 replaces it. The right-hand sides read the
  // row as it was before the update, so completed_at is set by the first 'downloaded' report and
  // kept by later ones, even after the device went back to 'queued'. The server's state is not
  // tested, so a revoked record still takes reports.
  static const std::string sql = fmt::format(
      "UPDATE offline_downloads SET device_state = ?1, "
      "size_bytes = CASE WHEN ?2 > 0 THEN ?2 ELSE size_bytes END, "
      "completed_at = CASE WHEN ?1 = 'downloaded' AND completed_at IS NULL THEN {0} "
      "ELSE completed_at END, synced_at = {0} WHERE id = ?3",
      kNow);
  return self(this).exec(ctx, sql, device_state, size, id);
}

Status OfflineDownloadQueries::touch_device_offline_downloads(const Context& ctx, int64_t user_id,
                                                              std::string_view device_key) const {
  // Stamps all the device's records in one statement, revoked ones too, and leaves their
  // device_state as it was.
  static const std::string sql = fmt::format(
      "UPDATE offline_downloads SET synced_at = {} WHERE user_id = ? AND device_key = ?", kNow);
  return self(this).exec(ctx, sql, user_id, device_key);
}

Status OfflineDownloadQueries::add_offline_bytes(const Context& ctx, int64_t bytes,
                                                 int64_t id) const {
  // bytes is the amount to add, not a new total. Adding inside the statement keeps two transfers
  // of one record from overwriting each other's count.
  return self(this).exec(
      ctx, "UPDATE offline_downloads SET bytes_sent = bytes_sent + ? WHERE id = ?", bytes, id);
}

Status OfflineDownloadQueries::set_offline_init_hash(const Context& ctx, std::string_view hash,
                                                     std::string_view state, int64_t id) const {
  // Hash and state change in one statement, so no reader sees the new hash beside the old state.
  // For a revoked record neither is written.
  return self(this).exec(ctx,
                         "UPDATE offline_downloads SET init_hash = ?, state = ? "
                         "WHERE id = ? AND state <> 'revoked'",
                         hash, state, id);
}

Status OfflineDownloadQueries::restart_offline_download(const Context& ctx, int64_t id) const {
  // A repeated call, or one that arrives after a revocation, finds no 'restart' to leave and
  // changes nothing.
  return self(this).exec(
      ctx, "UPDATE offline_downloads SET state = 'ready' WHERE id = ? AND state = 'restart'", id);
}

Status OfflineDownloadQueries::revoke_offline_download(const Context& ctx,
                                                       std::string_view revoked_by,
                                                       std::optional<int64_t> admin_id,
                                                       int64_t id) const {
  // An absent admin_id stores NULL. The Status does not tell a fresh revocation from one that
  // found the record revoked already.
  static const std::string sql = fmt::format(
      "UPDATE offline_downloads SET state = 'revoked', revoked_by = ?, revoked_by_user = ?, "
      "revoked_at = {} WHERE id = ? AND state <> 'revoked'",
      kNow);
  return self(this).exec(ctx, sql, revoked_by, admin_id, id);
}

Result<int64_t> OfflineDownloadQueries::revoke_user_offline_downloads(const Context& ctx,
                                                                      int64_t user_id) const {
  // Records an admin revoked earlier keep that reason and are not counted, so a second call
  // returns 0.
  static const std::string sql = fmt::format(
      "UPDATE offline_downloads SET state = 'revoked', revoked_by = 'access', "
      "revoked_by_user = NULL, revoked_at = {} WHERE user_id = ? AND state <> 'revoked'",
      kNow);
  return self(this).exec_rows(ctx, sql, user_id);
}

Status OfflineDownloadQueries::delete_offline_download(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM offline_downloads WHERE id = ?", id);
}

Result<std::vector<int64_t>> OfflineDownloadQueries::list_present_movie_file_ids(
    const Context& ctx, std::optional<int64_t> movie_id) const {
  // An absent movie binds as NULL and gives an empty list, not the files that belong to no movie.
  return self(this).query_all<int64_t>(
      ctx, "SELECT id FROM media_files WHERE movie_id = ? AND status = 'present' ORDER BY id DESC",
      movie_id);
}

Result<std::vector<int64_t>> OfflineDownloadQueries::list_present_episode_file_ids(
    const Context& ctx, int64_t episode_id) const {
  // SQLite keeps the left table of a CROSS JOIN on the outside, so the read starts from the
  // episode's own links and looks each file up by id, instead of walking media_files for present
  // ones.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT f.id FROM episode_files ef CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = ? AND f.status = 'present' ORDER BY f.id DESC",
      episode_id);
}

}  // namespace vc::db

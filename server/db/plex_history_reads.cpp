/*
 * Stores the Plex plays imported for each user, together with the import's own bookkeeping:
 * suppressed keys, cutoffs, checkpoints, coverage, run counts and the connection's cursor. An
 * event is known by user, machine, source epoch and source key; the insert, the fingerprint
 * look-up and the suppressions share that key. To remove a play for good, suppress it first and
 * delete it second. The clean-up at the end works on finished runs, and there expired scopes have
 * to be marked before scope rows are deleted.
 */
#include "db/plex_history_reads.h"

#include "db/queries.h"

namespace vc::db {
namespace {

// Shared by the single read and the list, so both fill the same struct from the same columns.
constexpr std::string_view kEventColumns =
    "id, machine_identifier, source_epoch, user_id, plex_user_id, source_key, fingerprint, "
    "item_type, item_id, title, show_title, season, episode, viewed_at, imported_at, run_id";

// A finished run: the worker no longer writes its scope or coverage.
constexpr std::string_view kFinished = "status NOT IN ('queued', 'running')";

}  // namespace

// Gives 1 when the event was stored and 0 when its key is suppressed or already there; a stored
// event is left as it was. The SELECT without a table yields one row of bound values, or none if
// the suppression exists, which is why the four key fields are bound a second time at the end.
Result<int64_t> insert_plex_history(const QueryCore& q, const Context& ctx,
                                    const PlexHistoryEvent& e) {
  return q.exec_rows(
      ctx,
      "INSERT INTO plex_history_events (machine_identifier, source_epoch, user_id, plex_user_id, "
      "source_key, fingerprint, item_type, item_id, title, show_title, season, episode, "
      "viewed_at, imported_at, run_id) "
      "SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM "
      "plex_history_suppressions WHERE user_id = ? AND machine_identifier = ? AND "
      "source_epoch = ? AND source_key = ?) "
      "ON CONFLICT (user_id, machine_identifier, source_epoch, source_key) DO NOTHING",
      e.machine_identifier, e.source_epoch, e.user_id, e.plex_user_id, e.source_key, e.fingerprint,
      e.item_type, e.item_id, e.title, e.show_title, e.season, e.episode, e.viewed_at,
      e.imported_at, e.run_id, e.user_id, e.machine_identifier, e.source_epoch, e.source_key);
}

// Tells the two zero results of the insert apart: a row here means the key is already stored, no
// row means a suppression held it back. The fingerprint lets a caller compare the stored event
// with the new one.
Result<std::string> get_plex_history_fingerprint(const QueryCore& q, const Context& ctx,
                                                 int64_t user_id,
                                                 std::string_view machine_identifier,
                                                 std::string_view source_epoch,
                                                 std::string_view source_key) {
  return q.query_one<std::string>(
      ctx,
      "SELECT fingerprint FROM plex_history_events WHERE user_id = ? AND machine_identifier = ? "
      "AND source_epoch = ? AND source_key = ?",
      user_id, machine_identifier, source_epoch, source_key);
}

// The user is part of the condition, so another person's event id looks the same as one that does
// not exist.
Result<PlexHistoryEvent> get_plex_history(const QueryCore& q, const Context& ctx, int64_t id,
                                          int64_t user_id) {
  static const std::string sql = std::string("SELECT ") + std::string(kEventColumns) +
                                 " FROM plex_history_events WHERE id = ? AND user_id = ?";
  return q.query_one<PlexHistoryEvent>(ctx, sql, id, user_id);
}

// Pages by id, newest row first, not by viewing time. Pass the lowest id of the last page as
// before: with ids 6 to 9 and a limit of 2, before 10 gives 9 and 8, then before 8 gives 7 and 6.
// Both bounds are exclusive. A user whose recording is off gets an empty list, not an error, even
// if events are still stored.
Result<std::vector<PlexHistoryEvent>> list_plex_history(const QueryCore& q, const Context& ctx,
                                                        int64_t user_id, int64_t before,
                                                        std::string_view after, int64_t limit) {
  static const std::string sql =
      std::string("SELECT ") + std::string(kEventColumns) +
      " FROM plex_history_events WHERE user_id = ? AND id < ? AND viewed_at > ? AND EXISTS "
      "(SELECT 1 FROM users WHERE id = ? AND record_history = 1) ORDER BY id DESC LIMIT ?";
  return q.query_all<PlexHistoryEvent>(ctx, sql, user_id, before, after, user_id, limit);
}

// Copies the key out of the event row, so it must run before delete_plex_history; afterwards it
// finds nothing to copy and still succeeds. Suppressing twice is harmless. The viewing time comes
// along so that old suppressions can be aged out.
Status suppress_plex_history(const QueryCore& q, const Context& ctx, int64_t id, int64_t user_id) {
  return q.exec(ctx,
                "INSERT INTO plex_history_suppressions (user_id, machine_identifier, source_epoch, "
                "source_key, viewed_at) SELECT user_id, machine_identifier, source_epoch, "
                "source_key, viewed_at FROM plex_history_events WHERE id = ? AND user_id = ? "
                "ON CONFLICT DO NOTHING",
                id, user_id);
}

// Leaves no trace of the key: without a suppression made beforehand, a later import can insert the
// same event again.
Status delete_plex_history(const QueryCore& q, const Context& ctx, int64_t id, int64_t user_id) {
  return q.exec(ctx, "DELETE FROM plex_history_events WHERE id = ? AND user_id = ?", id, user_id);
}

// Removes the events alone. It writes no suppressions and keeps the ones already there.
Status clear_plex_history(const QueryCore& q, const Context& ctx, int64_t user_id) {
  return q.exec(ctx, "DELETE FROM plex_history_events WHERE user_id = ?", user_id);
}

// Deletes at most limit rows a call, so a long backlog can go in short writes: 250 old rows with a
// limit of 100 give 100, 100 and 50. The inner SELECT carries the limit because SQLite accepts one
// on DELETE itself only in builds with that option. Which old rows go first is not set.
Result<int64_t> delete_plex_old_history(const QueryCore& q, const Context& ctx,
                                        std::string_view before, int64_t limit) {
  return q.exec_rows(ctx,
                     "DELETE FROM plex_history_events WHERE id IN (SELECT id FROM "
                     "plex_history_events WHERE viewed_at < ? LIMIT ?)",
                     before, limit);
}

// Age is counted from when the play was viewed, not from when it was suppressed. Once the row is
// gone, the insert accepts that key again.
Result<int64_t> delete_plex_old_suppressions(const QueryCore& q, const Context& ctx,
                                             std::string_view before, int64_t limit) {
  return q.exec_rows(ctx,
                     "DELETE FROM plex_history_suppressions WHERE rowid IN (SELECT rowid FROM "
                     "plex_history_suppressions WHERE viewed_at < ? LIMIT ?)",
                     before, limit);
}

Result<PlexHistoryCutoff> get_plex_history_cutoff(const QueryCore& q, const Context& ctx,
                                                  int64_t user_id) {
  // The storage type is read next to the text form because the cast alone would hide a cutoff that
  // was stored as something other than text.
  auto row = q.query_one<PlexHistoryCutoff>(
      ctx, "SELECT typeof(cutoff), CAST(cutoff AS TEXT) FROM plex_history_policy WHERE user_id = ?",
      user_id);
  // A user without a policy row gets the start of 1970, typed as text like an ordinary stored
  // value. Other errors go through to the caller.
  if (!row && row.error().is(kNoRows)) return PlexHistoryCutoff{"text", "1970-01-01T00:00:00Z"};
  return row;
}

// Keeps one row per user and overwrites it without comparing, so an earlier cutoff can replace a
// later one.
Status set_plex_history_cutoff(const QueryCore& q, const Context& ctx, int64_t user_id,
                               std::string_view cutoff) {
  return q.exec(ctx,
                "INSERT INTO plex_history_policy (user_id, cutoff) VALUES (?, ?) "
                "ON CONFLICT (user_id) DO UPDATE SET cutoff = excluded.cutoff",
                user_id, cutoff);
}

// Unlike the cutoff, a missing checkpoint has no default here: the caller sees the no-rows error.
Result<PlexHistoryCheckpoint> get_plex_history_checkpoint(const QueryCore& q, const Context& ctx,
                                                          int64_t connection_id, int64_t user_id,
                                                          int64_t section_id) {
  return q.query_one<PlexHistoryCheckpoint>(
      ctx,
      "SELECT connection_id, user_id, section_id, generation, since_time, until_time, "
      "last_full, offset, total, complete, full_pass FROM plex_history_checkpoints "
      "WHERE connection_id = ? AND user_id = ? AND section_id = ?",
      connection_id, user_id, section_id);
}

// Replaces every column outside the key, so the caller must fill in the whole struct; a field left
// at its default overwrites the stored value. The generation is saved as given, not checked.
Status save_plex_history_checkpoint(const QueryCore& q, const Context& ctx,
                                    const PlexHistoryCheckpoint& c) {
  return q.exec(
      ctx,
      "INSERT INTO plex_history_checkpoints (connection_id, user_id, section_id, generation, "
      "since_time, until_time, last_full, offset, total, complete, full_pass) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (connection_id, user_id, section_id) DO UPDATE SET "
      "generation = excluded.generation, since_time = excluded.since_time, "
      "until_time = excluded.until_time, last_full = excluded.last_full, "
      "offset = excluded.offset, total = excluded.total, complete = excluded.complete, "
      "full_pass = excluded.full_pass",
      c.connection_id, c.user_id, c.section_id, c.generation, c.since_time, c.until_time,
      c.last_full, c.offset, c.total, c.complete, c.full_pass);
}

// A second save for the same run, user and section replaces the span; it does not widen it.
Status save_plex_run_history_coverage(const QueryCore& q, const Context& ctx,
                                      const PlexRunHistoryCoverage& c) {
  return q.exec(ctx,
                "INSERT INTO plex_run_history_coverage (run_id, user_id, section_id, from_time, "
                "through_time, complete) VALUES (?, ?, ?, ?, ?, ?) "
                "ON CONFLICT (run_id, user_id, section_id) DO UPDATE SET "
                "from_time = excluded.from_time, through_time = excluded.through_time, "
                "complete = excluded.complete",
                c.run_id, c.user_id, c.section_id, c.from_time, c.through_time, c.complete);
}

// The join hides people whose recording is off at once, before delete_plex_private_coverage has
// removed their rows.
Result<std::vector<PlexRunHistoryCoverage>> list_plex_history_coverage(const QueryCore& q,
                                                                       const Context& ctx,
                                                                       int64_t run_id) {
  return q.query_all<PlexRunHistoryCoverage>(
      ctx,
      "SELECT c.run_id, c.user_id, c.section_id, c.from_time, c.through_time, c.complete "
      "FROM plex_run_history_coverage c JOIN users u ON u.id = c.user_id "
      "WHERE c.run_id = ? AND u.record_history = 1 ORDER BY c.user_id, c.section_id",
      run_id);
}

// Adds to the stored counts, so pass what one batch did, not a running total: 10 and then 5 leave
// 15.
Status add_plex_history_count(const QueryCore& q, const Context& ctx, int64_t imported,
                              int64_t skipped, int64_t run_id) {
  return q.exec(ctx,
                "UPDATE plex_sync_runs SET history_imported = history_imported + ?, "
                "history_skipped = history_skipped + ? WHERE id = ?",
                imported, skipped, run_id);
}

// Gives 0 when the connection has moved to another generation, so a worker that started under
// older links cannot overwrite the cursor.
Result<int64_t> set_plex_history_cursor(const QueryCore& q, const Context& ctx, int64_t cursor_user,
                                        int64_t cursor_section, int64_t connection_id,
                                        int64_t generation) {
  return q.exec_rows(ctx,
                     "UPDATE plex_connections SET history_cursor_user = ?, "
                     "history_cursor_section = ? WHERE id = ? AND generation = ?",
                     cursor_user, cursor_section, connection_id, generation);
}

// Marks finished runs with an incomplete watch pass that ended before the horizon or whose scope
// names someone with recording off. It must run before delete_plex_private_scope, which removes
// the scope rows the second test looks for. A run without a finish time can be marked by that
// second test alone.
Status mark_plex_expired_scope(const QueryCore& q, const Context& ctx, std::string_view horizon) {
  static const std::string sql =
      std::string("UPDATE plex_sync_runs SET scope_expired = 1 WHERE ") + std::string(kFinished) +
      " AND watch_complete = 0 AND scope_expired = 0 AND ((finished_at IS NOT NULL AND "
      "finished_at < ?) OR EXISTS (SELECT 1 FROM plex_run_scope s JOIN users u ON u.id = "
      "s.user_id WHERE s.run_id = plex_sync_runs.id AND u.record_history = 0))";
  return q.exec(ctx, sql, horizon);
}

// Drops the whole scope of a finished run once it is older than the horizon or its watch pass is
// complete, and otherwise just the rows of people with recording off. For a recent, incomplete run
// over A (on) and B (off), B's rows go and A's stay. Queued and running runs keep theirs, since
// the worker still uses them.
Status delete_plex_private_scope(const QueryCore& q, const Context& ctx, std::string_view horizon) {
  static const std::string sql =
      std::string(
          "DELETE FROM plex_run_scope WHERE run_id IN (SELECT id FROM plex_sync_runs "
          "WHERE ") +
      std::string(kFinished) +
      " AND ((finished_at IS NOT NULL AND finished_at < ?) OR watch_complete = 1)) OR "
      "(user_id IN (SELECT id FROM users WHERE record_history = 0) AND run_id IN (SELECT id "
      "FROM plex_sync_runs WHERE " +
      std::string(kFinished) + "))";
  return q.exec(ctx, sql, horizon);
}

// Follows the scope clean-up with one difference: a complete watch pass is no reason to delete, so
// the coverage of such a run stays listed until the horizon passes it.
Status delete_plex_private_coverage(const QueryCore& q, const Context& ctx,
                                    std::string_view horizon) {
  static const std::string sql =
      std::string(
          "DELETE FROM plex_run_history_coverage WHERE run_id IN (SELECT id FROM "
          "plex_sync_runs WHERE ") +
      std::string(kFinished) +
      " AND finished_at IS NOT NULL AND finished_at < ?) OR (user_id IN (SELECT id FROM users "
      "WHERE record_history = 0) AND run_id IN (SELECT id FROM plex_sync_runs WHERE " +
      std::string(kFinished) + "))";
  return q.exec(ctx, sql, horizon);
}

}  // namespace vc::db

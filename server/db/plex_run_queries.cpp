/*
 * Holds the SQL that takes a sync run from queued to finished and keeps the bindings, scope,
 * fingerprints and exclusions it works with. A worker finds a run with next_plex_run, takes it
 * with claim_plex_run and passes the fence it got back to later writes; once the run is claimed
 * again or cancelled, that fence matches no row. Connection changes are guarded in the same way by
 * the generation. Many methods return the number of rows changed, where 0 means the guard did not
 * hold, not that the database failed. Times are compared as text, so they must all be written in
 * one format that sorts by time.
 */
#include "db/plex_run_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Shared by the statements that return a whole run, so they all fill PlexSyncRun alike. The order
// counts as well as the names.
constexpr std::string_view kRunColumns =
    "id, connection_id, generation, machine_identifier, source_epoch, actor_id, status, phase, "
    "reason, attempt, fence, lease_until, retry_at, scheduled, enable_sync, scope_expired, "
    "watch_complete, history, started_at, finished_at, marked, already_watched, local_kept, "
    "unmatched, ambiguous, unavailable, history_imported, history_skipped";

constexpr std::string_view kScopeColumns =
    "run_id, user_id, plex_user_id, kind, section_id, section_uuid, remote_key, fingerprint, "
    "item_type, item_id, library_id, tmdb_id, season, episode, category, source_known, outcome";

}  // namespace

// A run starts as queued; phase, attempt, fence, lease and retry time are left to the table's
// defaults. RETURNING hands back the stored row with its new id, without a second read.
Result<PlexSyncRun> PlexRunQueries::insert_plex_run(const Context& ctx,
                                                    const InsertPlexRunParams& p) const {
  return self(this).query_one<PlexSyncRun>(
      ctx,
      fmt::format("INSERT INTO plex_sync_runs (connection_id, generation, machine_identifier, "
                  "source_epoch, actor_id, status, scheduled, enable_sync, started_at) VALUES "
                  "(?, ?, ?, ?, ?, 'queued', ?, ?, ?) RETURNING {}",
                  kRunColumns),
      p.connection_id, p.generation, p.machine_identifier, p.source_epoch, p.actor_id, p.scheduled,
      p.enable_sync, p.started_at);
}

// Finds the lowest id among queued runs that are due and running ones whose lease has ended. At
// 12:00, with run 4 queued until 12:05, run 6 leased until 11:59 and run 7 due since 11:00, it
// picks 6. With no candidate min(id) is NULL, which equals no id, so no row comes back. This
// reserves nothing: another worker may see the same run until one claims it.
Result<PlexSyncRun> PlexRunQueries::next_plex_run(const Context& ctx, std::string_view now) const {
  return self(this).query_one<PlexSyncRun>(
      ctx,
      fmt::format("SELECT {0} FROM plex_sync_runs WHERE id = (SELECT min(id) FROM ("
                  "SELECT id FROM plex_sync_runs INDEXED BY plex_run_ready_idx "
                  "WHERE status = 'queued' AND retry_at <= ?1 "
                  "UNION ALL SELECT id FROM plex_sync_runs INDEXED BY plex_run_leased_idx "
                  "WHERE status = 'running' AND lease_until <= ?1))",
                  kRunColumns),
      now);
}

// Tests again that the run is free, inside the update itself, so of two workers that saw the same
// run the second matches no row, provided lease_end lies after now. Raising the fence shuts out a
// former holder whose lease ran out. Taking over such a run counts as another attempt, just like a
// normal start.
Result<PlexSyncRun> PlexRunQueries::claim_plex_run(const Context& ctx, std::string_view lease_end,
                                                   int64_t id, std::string_view now) const {
  return self(this).query_one<PlexSyncRun>(
      ctx,
      fmt::format("UPDATE plex_sync_runs SET status = 'running', phase = 'reading', "
                  "fence = fence + 1, attempt = attempt + 1, lease_until = ?1 WHERE id = ?2 AND "
                  "((status = 'queued' AND retry_at <= ?3) OR "
                  "(status = 'running' AND lease_until <= ?3)) RETURNING {0}",
                  kRunColumns),
      lease_end, id, now);
}

// A result of 0 means the run is no longer the caller's and its work must stop. The old lease end
// is not tested, so a late holder may still renew as long as nobody has claimed the run.
Result<int64_t> PlexRunQueries::renew_plex_run(const Context& ctx, std::string_view lease_end,
                                               int64_t id, int64_t fence) const {
  return self(this).exec_rows(ctx,
                              "UPDATE plex_sync_runs SET lease_until = ? WHERE id = ? AND "
                              "fence = ? AND status = 'running'",
                              lease_end, id, fence);
}

// Gives the run back until retry_at. The attempt count stays, so it grows over repeated back-offs,
// and the fence stays until the next claim; meanwhile the queued status alone stops writes by the
// former holder.
Result<int64_t> PlexRunQueries::backoff_plex_run(const Context& ctx, std::string_view reason,
                                                 std::string_view retry_at, int64_t id,
                                                 int64_t fence) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_sync_runs SET status = 'queued', phase = 'waiting', reason = ?, "
      "retry_at = ?, lease_until = '' WHERE id = ? AND fence = ? AND status = 'running'",
      reason, retry_at, id, fence);
}

// The caller chooses the final status, and it is stored as given. Because the run must still be
// running, a second finish changes nothing and returns 0.
Result<int64_t> PlexRunQueries::finish_plex_run(const Context& ctx, std::string_view status,
                                                std::string_view reason, std::string_view history,
                                                std::string_view finished_at, int64_t id,
                                                int64_t fence) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_sync_runs SET status = ?, phase = 'finished', reason = ?, history = ?, "
      "finished_at = ?, lease_until = '' WHERE id = ? AND fence = ? AND status = 'running'",
      status, reason, history, finished_at, id, fence);
}

// Needs no fence, as it may stop a run that someone else holds. Raising the fence matters once the
// run is retried: a worker holding fence 3 is cancelled (4), the run is retried (5) and claimed
// (6), and the old worker's writes still match nothing although the status is running again.
Result<int64_t> PlexRunQueries::cancel_plex_run(const Context& ctx,
                                                std::optional<std::string> finished_at,
                                                int64_t id) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_sync_runs SET status = 'cancelled', phase = 'finished', reason = "
      "'cancelled', finished_at = ?, fence = fence + 1, lease_until = '' WHERE id = ? AND "
      "status IN ('queued', 'running')",
      finished_at, id);
}

// Reopens the same row rather than making a new run: attempts start again at 0, while counters,
// scope rows and watch_complete keep what the earlier try left. A run in any other status is left
// alone and gives 0.
Result<int64_t> PlexRunQueries::retry_plex_run(const Context& ctx, std::string_view retry_at,
                                               int64_t id) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_sync_runs SET status = 'queued', phase = 'queued', reason = '', "
      "finished_at = NULL, retry_at = ?, attempt = 0, fence = fence + 1 WHERE id = ? AND "
      "status IN ('failed', 'partial', 'cancelled')",
      retry_at, id);
}

Result<PlexSyncRun> PlexRunQueries::get_plex_run(const Context& ctx, int64_t id) const {
  return self(this).query_one<PlexSyncRun>(
      ctx, fmt::format("SELECT {} FROM plex_sync_runs WHERE id = ?", kRunColumns), id);
}

// Pages downwards: pass the last id of one page as `before` for the next. With runs 7, 8 and 9 and
// a limit of 2, `before` 10 gives 9 and 8, then `before` 8 gives 7.
Result<std::vector<PlexSyncRun>> PlexRunQueries::list_plex_runs_before(
    const Context& ctx, std::optional<int64_t> connection_id, int64_t before, int64_t limit) const {
  return self(this).query_all<PlexSyncRun>(
      ctx,
      fmt::format("SELECT {} FROM plex_sync_runs WHERE connection_id IS ? AND id < ? "
                  "ORDER BY id DESC LIMIT ?",
                  kRunColumns),
      connection_id, before, limit);
}

// The arguments are amounts to add, not new totals, so repeating a call that succeeded counts
// twice.
Result<int64_t> PlexRunQueries::add_plex_run_counts(const Context& ctx, int64_t already_watched,
                                                    int64_t local_kept, int64_t unmatched,
                                                    int64_t ambiguous, int64_t unavailable,
                                                    int64_t id, int64_t fence) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_sync_runs SET already_watched = already_watched + ?, local_kept = "
      "local_kept + ?, unmatched = unmatched + ?, ambiguous = ambiguous + ?, unavailable = "
      "unavailable + ? WHERE id = ? AND fence = ? AND status = 'running'",
      already_watched, local_kept, unmatched, ambiguous, unavailable, id, fence);
}

// Adds one decided item to the counter its outcome belongs to. Each comparison yields 1 or 0, so
// 'excluded' raises local_kept by 1 and the rest by 0. An outcome not named here changes no
// counter and raises no error. There is no fence or status test, so the caller must make sure that
// each item is counted once.
Status PlexRunQueries::add_plex_outcome_counts(const Context& ctx, std::string_view outcome,
                                               int64_t id) const {
  return self(this).exec(ctx,
                         "UPDATE plex_sync_runs SET "
                         "marked = marked + (?1 = 'applied'), "
                         "already_watched = already_watched + (?1 = 'already_watched'), "
                         "local_kept = local_kept + (?1 IN ('local_kept', 'excluded')), "
                         "unmatched = unmatched + (?1 = 'unmatched'), "
                         "ambiguous = ambiguous + (?1 = 'ambiguous'), "
                         "unavailable = unavailable + (?1 = 'unavailable') WHERE id = ?2",
                         outcome, id);
}

// Repeating the call under the same fence is harmless and still returns 1, since SQLite counts a
// matched row even when its value stays the same.
Result<int64_t> PlexRunQueries::complete_plex_watch_scope(const Context& ctx, int64_t id,
                                                          int64_t fence) const {
  return self(this).exec_rows(ctx,
                              "UPDATE plex_sync_runs SET watch_complete = 1 WHERE id = ? AND "
                              "fence = ? AND status = 'running'",
                              id, fence);
}

// Answers whether the holder may go on: it must still have the run and its lease, the connection
// must have kept its generation, epoch and credential, and both the person who authorised it and
// the one who started the run must still be administrators. A missing connection or user drops out
// of the joins and gives false.
Result<bool> PlexRunQueries::valid_plex_run(const Context& ctx, int64_t id, int64_t fence,
                                            std::string_view now) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_sync_runs r "
      "JOIN plex_connections c ON c.id = r.connection_id "
      "JOIN users a ON a.id = c.authorized_by JOIN users actor ON actor.id = r.actor_id "
      "WHERE r.id = ? AND r.fence = ? AND r.status = 'running' AND r.lease_until > ? "
      "AND c.generation = r.generation AND c.source_epoch = r.source_epoch "
      "AND c.credential_ref IS NOT NULL AND a.is_admin = 1 AND actor.is_admin = 1)",
      id, fence, now));
  return n != 0;
}

// Every part must match, so a link that now points to another Plex account or has another kind
// counts as gone.
Result<bool> PlexRunQueries::has_plex_user_binding(const Context& ctx, int64_t connection_id,
                                                   int64_t user_id, int64_t plex_user_id,
                                                   std::string_view kind) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_user_links WHERE connection_id = ? AND user_id = ? AND "
      "plex_user_id = ? AND kind = ?)",
      connection_id, user_id, plex_user_id, kind));
  return n != 0;
}

// The UUID is compared as well as the section id, so a section id that now stands for another
// library does not pass.
Result<bool> PlexRunQueries::has_plex_library_binding(const Context& ctx, int64_t connection_id,
                                                      int64_t section_id,
                                                      std::string_view section_uuid,
                                                      int64_t library_id) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_library_links WHERE connection_id = ? AND "
      "section_id = ? AND section_uuid = ? AND library_id = ?)",
      connection_id, section_id, section_uuid, library_id));
  return n != 0;
}

// True when at least one linked person has sending on and has not switched it off personally.
// Having no preference row counts as not switched off. Whether sync is enabled for the connection
// plays no part.
Result<bool> PlexRunQueries::has_plex_sending(const Context& ctx, int64_t connection_id) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_user_links l WHERE l.connection_id = ? AND "
      "l.send_watched = 1 AND NOT EXISTS (SELECT 1 FROM plex_send_preferences p WHERE "
      "p.user_id = l.user_id AND p.off = 1))",
      connection_id));
  return n != 0;
}

// Clears the stored problem whether sync is turned on or off. The generation stays the same, so
// this does not by itself invalidate a run under way.
Result<int64_t> PlexRunQueries::set_plex_sync(const Context& ctx, bool enabled,
                                              std::string_view next_sync_at, int64_t id,
                                              int64_t generation) const {
  return self(this).exec_rows(ctx,
                              "UPDATE plex_connections SET sync_enabled = ?, next_sync_at = ?, "
                              "problem = '' WHERE id = ? AND generation = ?",
                              enabled, next_sync_at, id, generation);
}

// A stale generation changes nothing and still returns success, so a late scheduler cannot
// overwrite the time set for a newer state.
Status PlexRunQueries::schedule_plex_next(const Context& ctx, std::string_view next_sync_at,
                                          int64_t id, int64_t generation) const {
  return self(this).exec(
      ctx, "UPDATE plex_connections SET next_sync_at = ? WHERE id = ? AND generation = ?",
      next_sync_at, id, generation);
}

// The administrator test sits in the update itself, so the role cannot change between test and
// write. A null admin equals no user id and thus changes nothing. A result of 0 may mean a stale
// generation or a user who is not an administrator.
Result<int64_t> PlexRunQueries::set_plex_schedule_actor(const Context& ctx,
                                                        std::optional<int64_t> admin, int64_t id,
                                                        int64_t generation) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_connections SET enabled_by = ?1 WHERE id = ?2 AND generation = ?3 AND "
      "EXISTS (SELECT 1 FROM users WHERE id = ?1 AND is_admin = 1)",
      admin, id, generation);
}

// Keeps next_sync_at and the generation; the problem stays until set_plex_sync or a rebaseline
// clears it.
Status PlexRunQueries::pause_plex_connection(const Context& ctx, std::string_view problem,
                                             int64_t id, int64_t generation) const {
  return self(this).exec(
      ctx,
      "UPDATE plex_connections SET sync_enabled = 0, problem = ? WHERE id = ? AND generation = ?",
      problem, id, generation);
}

// The outcome is not written, even if the struct holds one: a new row takes the table's default
// and is decided later through set_plex_scope_outcome.
Status PlexRunQueries::insert_plex_scope(const Context& ctx, const PlexRunScope& r) const {
  return self(this).exec(
      ctx,
      "INSERT INTO plex_run_scope (run_id, user_id, plex_user_id, kind, section_id, "
      "section_uuid, remote_key, fingerprint, item_type, item_id, library_id, tmdb_id, season, "
      "episode, category, source_known) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      r.run_id, r.user_id, r.plex_user_id, r.kind, r.section_id, r.section_uuid, r.remote_key,
      r.fingerprint, r.item_type, r.item_id, r.library_id, r.tmdb_id, r.season, r.episode,
      r.category, r.source_known);
}

Result<std::vector<PlexRunScope>> PlexRunQueries::list_plex_scope(const Context& ctx,
                                                                  int64_t run_id) const {
  return self(this).query_all<PlexRunScope>(
      ctx,
      fmt::format("SELECT {} FROM plex_run_scope WHERE run_id = ? ORDER BY user_id, section_id, "
                  "remote_key",
                  kScopeColumns),
      run_id);
}

// The first decision stands: the row changes only while its outcome is still empty. A result of 1
// thus tells the caller that this call decided the item and may count it; 0 means it was decided
// before or is not in the scope.
Result<int64_t> PlexRunQueries::set_plex_scope_outcome(const Context& ctx, std::string_view outcome,
                                                       int64_t run_id, int64_t user_id,
                                                       int64_t section_id,
                                                       std::string_view remote_key) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_run_scope SET outcome = ? WHERE run_id = ? AND user_id = ? AND "
      "section_id = ? AND remote_key = ? AND outcome = ''",
      outcome, run_id, user_id, section_id, remote_key);
}

// The epoch is part of the lookup, so fingerprints stored before a rebaseline are not found under
// the new epoch.
Result<std::string> PlexRunQueries::get_plex_source_fingerprint(const Context& ctx,
                                                                std::string_view machine_identifier,
                                                                std::string_view source_epoch,
                                                                int64_t user_id, int64_t section_id,
                                                                std::string_view remote_key) const {
  return self(this).query_one<std::string>(
      ctx,
      "SELECT fingerprint FROM plex_source_items WHERE machine_identifier = ? AND "
      "source_epoch = ? AND user_id = ? AND section_id = ? AND remote_key = ?",
      machine_identifier, source_epoch, user_id, section_id, remote_key);
}

// Keeps the first fingerprint stored for an item. A later, different one is dropped without an
// error, so read it back when the stored value matters.
Status PlexRunQueries::insert_plex_source_fingerprint(const Context& ctx,
                                                      std::string_view machine_identifier,
                                                      std::string_view source_epoch,
                                                      int64_t user_id, int64_t section_id,
                                                      std::string_view remote_key,
                                                      std::string_view fingerprint) const {
  return self(this).exec(
      ctx,
      "INSERT INTO plex_source_items (machine_identifier, source_epoch, user_id, section_id, "
      "remote_key, fingerprint) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
      machine_identifier, source_epoch, user_id, section_id, remote_key, fingerprint);
}

// Fetches a person's whole section at once, sparing one lookup per item; the rows come in no set
// order.
Result<std::vector<PlexSourceFingerprint>> PlexRunQueries::list_plex_source_fingerprints(
    const Context& ctx, std::string_view machine_identifier, std::string_view source_epoch,
    int64_t user_id, int64_t section_id) const {
  return self(this).query_all<PlexSourceFingerprint>(
      ctx,
      "SELECT remote_key, fingerprint FROM plex_source_items WHERE machine_identifier = ? AND "
      "source_epoch = ? AND user_id = ? AND section_id = ?",
      machine_identifier, source_epoch, user_id, section_id);
}

Result<std::vector<PlexExclusion>> PlexRunQueries::list_plex_exclusions(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<PlexExclusion>(
      ctx,
      "SELECT connection_id, user_id, item_type, item_id FROM plex_exclusions WHERE "
      "connection_id = ? ORDER BY user_id, item_type, item_id",
      connection_id);
}

// Includes queued runs that are waiting for their retry time, not just those being worked on. As
// in the paged list, a null connection means runs without one.
Result<std::vector<PlexSyncRun>> PlexRunQueries::list_active_plex_runs(
    const Context& ctx, std::optional<int64_t> connection_id) const {
  return self(this).query_all<PlexSyncRun>(
      ctx,
      fmt::format("SELECT {} FROM plex_sync_runs WHERE connection_id IS ? AND status IN "
                  "('queued', 'running')",
                  kRunColumns),
      connection_id);
}

Result<bool> PlexRunQueries::has_plex_exclusion(const Context& ctx, int64_t connection_id,
                                                int64_t user_id, std::string_view item_type,
                                                int64_t item_id) const {
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_exclusions WHERE connection_id = ? AND user_id = ? AND "
      "item_type = ? AND item_id = ?)",
      connection_id, user_id, item_type, item_id));
  return n != 0;
}

// An exclusion whose film or episode no longer exists is still listed, with an empty title and
// zeros for season and episode. One whose user is gone is left out, because that join is not
// optional.
Result<std::vector<ListPlexExclusionDisplayRow>> PlexRunQueries::list_plex_exclusion_display(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<ListPlexExclusionDisplayRow>(
      ctx,
      "SELECT x.connection_id, x.user_id, x.item_type, x.item_id, u.name, "
      "coalesce(m.title, e.title, ''), coalesce(s.title, ''), coalesce(se.number, 0), "
      "coalesce(e.number, 0) FROM plex_exclusions x JOIN users u ON u.id = x.user_id "
      "LEFT JOIN movies m ON x.item_type = 'movie' AND m.id = x.item_id "
      "LEFT JOIN episodes e ON x.item_type = 'episode' AND e.id = x.item_id "
      "LEFT JOIN seasons se ON se.id = e.season_id LEFT JOIN shows s ON s.id = e.show_id "
      "WHERE x.connection_id = ? ORDER BY x.user_id, x.item_type, x.item_id",
      connection_id);
}

Status PlexRunQueries::delete_plex_exclusions(const Context& ctx, int64_t connection_id) const {
  return self(this).exec(ctx, "DELETE FROM plex_exclusions WHERE connection_id = ?", connection_id);
}

// Excluding the same item twice succeeds and leaves one row.
Status PlexRunQueries::insert_plex_exclusion(const Context& ctx, int64_t connection_id,
                                             int64_t user_id, std::string_view item_type,
                                             int64_t item_id) const {
  return self(this).exec(ctx,
                         "INSERT INTO plex_exclusions (connection_id, user_id, item_type, item_id) "
                         "VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                         connection_id, user_id, item_type, item_id);
}

// Starts the connection afresh under a new epoch. Raising the generation from 4 to 5 makes
// valid_plex_run false for runs started under 4, and a second call that still passes 4 returns 0.
// Old fingerprints are not deleted here; they merely stop matching. Sync is left off with no next
// time, so it has to be enabled again.
Result<int64_t> PlexRunQueries::rebaseline_plex_connection(const Context& ctx,
                                                           std::string_view source_epoch,
                                                           int64_t id, int64_t generation) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_connections SET source_epoch = ?, generation = generation + 1, "
      "sync_enabled = 0, problem = '', next_sync_at = '' WHERE id = ? AND generation = ?",
      source_epoch, id, generation);
}

// Lists the guards this run still owns. One that has since passed to another owner or a later
// import no longer appears, so a caller acting on this list leaves those items alone.
Result<std::vector<WatchGuard>> PlexRunQueries::list_run_watch_guards(const Context& ctx,
                                                                      int64_t run_id) const {
  return self(this).query_all<WatchGuard>(
      ctx,
      "SELECT user_id, item_type, item_id, owner, revision, import_run, updated_at "
      "FROM watch_guards INDEXED BY watch_guards_import_run_idx WHERE owner = 'import' AND "
      "import_run = ? ORDER BY user_id, item_type, item_id",
      run_id);
}

}  // namespace vc::db

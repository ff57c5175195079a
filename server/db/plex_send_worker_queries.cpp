/*
 * Moves rows of plex_send_queue between waiting, sending and done, with the table as the only
 * state. A pick names a connection and person, a lease turns due rows of that pair to sending, the
 * facts are read per row, and a finish or a wait ends the lease. Each step is one statement whose
 * WHERE clause repeats the status it expects, so a step that comes too late changes nothing. Times
 * are compared as text, which orders them rightly only while every caller uses the same
 * fixed-width UTC form.
 */
#include "db/plex_send_worker_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Same columns in the same order as the described members of PlexSendQueue; a new column goes into
// both lists at the same place.
constexpr std::string_view kRow =
    "id, connection_id, user_id, plex_user_id, item_type, item_id, kind, revision, changed_at, "
    "queued_at, due_at, attempts, attempted_at, attempt_views, lease_until, status, outcome, "
    "plex_keys, sent_at, finished_at";

// Leases the rows of one status the where clause picks (parameters: 1 the
// lease, 2 the person, 3 now, 4 the connection, 5 the limit) in one
// statement, so two workers never hold the same row. The due order is the
// index's own, so the walk stops at the limit; the person picked is the one
// whose row comes first in it.
std::string lease_sql(std::string_view status, std::string_view due) {
  // Status and due are pasted in as SQL text, so they must stay constants of this file; everything
  // from callers is bound. The numbers on the parameters let both lease methods pass the same
  // arguments, though ?3 stands before ?2. RETURNING reads the row after the update, so attempts
  // already counts this lease.
  return fmt::format(
      "UPDATE plex_send_queue SET status = 'sending', attempts = attempts + 1, "
      "lease_until = ?1 WHERE id IN (SELECT id FROM plex_send_queue INDEXED BY "
      "plex_send_queue_due_idx WHERE status = '{}' AND {} <= ?3 AND user_id = ?2 "
      "AND connection_id = ?4 ORDER BY due_at, id LIMIT ?5) RETURNING {}",
      status, due, kRow);
}

}  // namespace

// Holds nothing: another worker may lease the rows between this pick and lease_plex_sends, which
// then answers an empty list.
Result<PlexSendPick> PlexSendWorkerQueries::next_due_plex_send(const Context& ctx,
                                                               std::string_view now) const {
  return self(this).query_one<PlexSendPick>(
      ctx,
      "SELECT connection_id, user_id FROM plex_send_queue INDEXED BY plex_send_queue_due_idx "
      "WHERE status = 'waiting' AND due_at <= ? ORDER BY due_at, id LIMIT 1",
      now);
}

// An emptied lease matches because '' sorts before any time. Among lapsed rows the earliest due_at
// wins, not the lease that ran out first.
Result<PlexSendPick> PlexSendWorkerQueries::next_expired_plex_send(const Context& ctx,
                                                                   std::string_view now) const {
  return self(this).query_one<PlexSendPick>(
      ctx,
      "SELECT connection_id, user_id FROM plex_send_queue INDEXED BY plex_send_queue_due_idx "
      "WHERE status = 'sending' AND lease_until <= ? ORDER BY due_at, id LIMIT 1",
      now);
}

Result<std::vector<PlexSendQueue>> PlexSendWorkerQueries::lease_plex_sends(
    const Context& ctx, std::string_view lease_until, int64_t user_id, std::string_view now,
    int64_t connection_id, int64_t limit) const {
  // Built once, on the first call; only the bound values differ between calls.
  static const std::string sql = lease_sql("waiting", "due_at");
  return self(this).query_all<PlexSendQueue>(ctx, sql, lease_until, user_id, now, connection_id,
                                             limit);
}

Result<std::vector<PlexSendQueue>> PlexSendWorkerQueries::lease_stale_plex_sends(
    const Context& ctx, std::string_view lease_until, int64_t user_id, std::string_view now,
    int64_t connection_id, int64_t limit) const {
  // Here the lease is compared with now and due_at only sorts. The new lease must lie after now,
  // or the same row matches again at once. attempts grows on each lease, so a row leased as due
  // and again as stale stands at 2.
  static const std::string sql = lease_sql("sending", "lease_until");
  return self(this).query_all<PlexSendQueue>(ctx, sql, lease_until, user_id, now, connection_id,
                                             limit);
}

Status PlexSendWorkerQueries::release_plex_send_leases(const Context& ctx) const {
  // The status stays "sending", so these rows come back through lease_stale_plex_sends, not
  // lease_plex_sends. Live leases are emptied too: run while a worker is sending, this would let a
  // second one take its rows.
  return self(this).exec(ctx,
                         "UPDATE plex_send_queue SET lease_until = '' WHERE status = 'sending'");
}

Result<GetPlexSendFactsRow> PlexSendWorkerQueries::get_plex_send_facts(const Context& ctx,
                                                                       int64_t id) const {
  // The outer SELECT gives no row when the id is gone, while the subqueries turn every other
  // absence into 0 or ''. The link must match the row's plex_user_id as well, so a person since
  // linked to another Plex user reads as sending_on 0.
  return self(this).query_one<GetPlexSendFactsRow>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_user_links l WHERE l.connection_id = q.connection_id "
      "AND l.user_id = q.user_id AND l.plex_user_id = q.plex_user_id AND l.send_watched = 1), "
      "EXISTS (SELECT 1 FROM plex_send_preferences p WHERE p.user_id = q.user_id AND p.off = 1), "
      "EXISTS (SELECT 1 FROM watch_state w WHERE w.user_id = q.user_id AND w.item_type = "
      "q.item_type AND w.item_id = q.item_id AND w.completed = 1), "
      "COALESCE((SELECT g.owner FROM watch_guards g WHERE g.user_id = q.user_id AND "
      "g.item_type = q.item_type AND g.item_id = q.item_id), ''), "
      "COALESCE((SELECT g.revision FROM watch_guards g WHERE g.user_id = q.user_id AND "
      "g.item_type = q.item_type AND g.item_id = q.item_id), 0) "
      "FROM plex_send_queue q WHERE q.id = ?",
      id);
}

Status PlexSendWorkerQueries::mark_plex_send_attempted(const Context& ctx, std::string_view now,
                                                       std::string_view attempt_views,
                                                       int64_t id) const {
  // The CASE sees attempted_at as it was before the update, so only the first call fills it.
  return self(this).exec(ctx,
                         "UPDATE plex_send_queue SET attempted_at = CASE WHEN attempted_at = '' "
                         "THEN ?1 ELSE attempted_at END, attempt_views = ?2 "
                         "WHERE id = ?3 AND status = 'sending'",
                         now, attempt_views, id);
}

Result<int64_t> PlexSendWorkerQueries::finish_plex_send(
    const Context& ctx, std::string_view outcome, std::string_view plex_keys,
    std::string_view sent_at, std::string_view finished_at, int64_t id) const {
  // "waiting" is accepted so that a row can be ended without being leased first. "done" is not, so
  // a second finish leaves the first outcome and times in place.
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_send_queue SET status = 'done', outcome = ?, plex_keys = ?, sent_at = ?, "
      "finished_at = ?, lease_until = '' WHERE id = ? AND status IN ('waiting', 'sending')",
      outcome, plex_keys, sent_at, finished_at, id);
}

Result<int64_t> PlexSendWorkerQueries::wait_plex_send(const Context& ctx, std::string_view due_at,
                                                      std::string_view reason, int64_t id) const {
  // outcome holds the hold reason until finish_plex_send overwrites it; leasing the row again does
  // not clear it. attempts is kept, so tries add up across holds.
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_send_queue SET status = 'waiting', due_at = ?, outcome = ?, lease_until = '' "
      "WHERE id = ? AND status = 'sending'",
      due_at, reason, id);
}

Result<bool> PlexSendWorkerQueries::has_waiting_plex_send(const Context& ctx, int64_t user_id,
                                                          std::string_view item_type,
                                                          int64_t item_id,
                                                          int64_t connection_id) const {
  // EXISTS answers one row, 0 or 1, so an absent row is false and not kNoRows. A "sending" row of
  // the same item does not count.
  auto n = TRY(self(this).query_one<int64_t>(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM plex_send_queue WHERE user_id = ? AND item_type = ? AND "
      "item_id = ? AND connection_id = ? AND status = 'waiting')",
      user_id, item_type, item_id, connection_id));
  return n != 0;
}

Status PlexSendWorkerQueries::delete_plex_send(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM plex_send_queue WHERE id = ?", id);
}

Result<std::vector<PlexSendQueue>> PlexSendWorkerQueries::list_expired_plex_sends(
    const Context& ctx, std::string_view cutoff) const {
  // Age is taken from queued_at, so holds that push due_at back do not extend a row's life.
  // Nothing is changed here: unless the caller finishes or deletes these rows, the next call lists
  // them again.
  static const std::string sql = fmt::format(
      "SELECT {} FROM plex_send_queue INDEXED BY plex_send_queue_due_idx "
      "WHERE status = 'waiting' AND queued_at < ? ORDER BY due_at, id LIMIT 500",
      kRow);
  return self(this).query_all<PlexSendQueue>(ctx, sql, cutoff);
}

Status PlexSendWorkerQueries::delete_finished_plex_sends(const Context& ctx,
                                                         std::string_view cutoff) const {
  // A done row with an empty finished_at sorts before any cut-off and goes at the next purge.
  return self(this).exec(
      ctx,
      "DELETE FROM plex_send_queue INDEXED BY plex_send_queue_finished_idx WHERE status = "
      "'done' AND finished_at < ?",
      cutoff);
}

Result<PlexSendQueue> PlexSendWorkerQueries::get_plex_send(const Context& ctx, int64_t id) const {
  static const std::string sql = fmt::format("SELECT {} FROM plex_send_queue WHERE id = ?", kRow);
  return self(this).query_one<PlexSendQueue>(ctx, sql, id);
}

}  // namespace vc::db

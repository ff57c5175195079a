/*
 * Holds the SQL that reports on and steers sending watched marks to Plex: links and their
 * switches, counts and examples of sends, retries and the filling of the queue. Each method runs
 * one statement through self(this) and returns its result, so the database holds all the state.
 * The retry and its count share one condition, kRetryable, so both choose rows by the same rule.
 * Several statements name their index with INDEXED BY, and SQLite refuses such a statement when
 * the index is gone or cannot serve it, so a migration that touches those indexes must change
 * these texts too.
 */
#include "db/plex_send_status_queries.h"

#include "db/queries.h"

namespace vc::db {
namespace {

// Rows of the person (user 0: everyone) that could not be sent and that no
// waiting row or pending mark of the same item replaced; parameters 1 the
// connection, 2 the person.
constexpr std::string_view kRetryable =
    "q.connection_id = ?1 AND (?2 = 0 OR q.user_id = ?2) AND q.status = 'done' AND "
    "q.outcome = 'couldnt_send' AND NOT EXISTS (SELECT 1 FROM plex_send_queue w WHERE "
    "w.status = 'waiting' AND w.user_id = q.user_id AND w.item_type = q.item_type AND "
    "w.item_id = q.item_id AND w.connection_id = q.connection_id) AND NOT EXISTS (SELECT 1 "
    "FROM plex_send_marks n, json_each(n.servers) s WHERE n.user_id = q.user_id AND "
    "n.item_type = q.item_type AND n.item_id = q.item_id AND s.value ->> 0 = q.connection_id)";

}  // namespace

// The last column is the person's own opt-out, kept apart from the link's switch. Someone without
// a preference row has not opted out, the same as a row with off = 0.
Result<std::vector<ListPlexSendLinksRow>> PlexSendStatusQueries::list_plex_send_links(
    const Context& ctx, int64_t connection_id) const {
  return self(this).query_all<ListPlexSendLinksRow>(
      ctx,
      "SELECT l.user_id, u.name, l.plex_user_id, l.kind, l.send_watched, "
      "EXISTS (SELECT 1 FROM plex_send_preferences p WHERE p.user_id = l.user_id AND p.off = 1) "
      "FROM plex_user_links l JOIN users u ON u.id = l.user_id WHERE l.connection_id = ? "
      "ORDER BY l.plex_user_id",
      connection_id);
}

// The last column names who set the switch. The LEFT JOIN keeps a link whose setter is unset or no
// longer a user, with '' as the name; a plain join would lose the link.
Result<std::vector<ListPlexUserSendLinksRow>> PlexSendStatusQueries::list_plex_user_send_links(
    const Context& ctx, int64_t user_id) const {
  return self(this).query_all<ListPlexUserSendLinksRow>(
      ctx,
      "SELECT l.connection_id, c.name, l.send_watched, COALESCE(a.name, '') FROM "
      "plex_user_links l JOIN plex_connections c ON c.id = l.connection_id LEFT JOIN users a "
      "ON a.id = l.send_set_by WHERE l.user_id = ? ORDER BY l.connection_id",
      user_id);
}

// The parts are joined with UNION ALL because each row is cut down to status and outcome, and a
// plain UNION would fold equal rows into one. The cut-off, itself included, limits finished rows
// only. A mark's servers are a JSON array whose entries hold the connection id at position 0. With
// a waiting row for film 10, a mark for film 10 and two marks for film 11, the waiting total is 2.
// Groups without rows are absent, not zero. Parameter 1 is the person here, while in kRetryable it
// is the connection.
Result<std::vector<CountPlexSendsByOutcomeRow>> PlexSendStatusQueries::count_plex_sends_by_outcome(
    const Context& ctx, int64_t connection_id, int64_t user_id, std::string_view cutoff) const {
  // Each status from the index that holds it for one person: the waiting
  // rows from the one-waiting-row index, the few leased ones from the due
  // order, the finished ones from the outcomes. A pending mark on the
  // server is waiting too, once an item, unless a waiting row stands for it.
  return self(this).query_all<CountPlexSendsByOutcomeRow>(
      ctx,
      "SELECT status, outcome, count(*) FROM (SELECT status, outcome FROM plex_send_queue "
      "INDEXED BY plex_send_queue_waiting_idx WHERE user_id = ?1 AND status = 'waiting' AND "
      "connection_id = ?2 UNION ALL SELECT status, outcome FROM plex_send_queue INDEXED BY "
      "plex_send_queue_due_idx WHERE status = 'sending' AND user_id = ?1 AND connection_id = ?2 "
      "UNION ALL SELECT status, outcome FROM plex_send_queue INDEXED BY "
      "plex_send_queue_outcome_idx WHERE user_id = ?1 AND connection_id = ?2 AND status = "
      "'done' AND finished_at >= ?3 "
      "UNION ALL SELECT 'waiting', '' FROM (SELECT DISTINCT n.item_type, n.item_id FROM "
      "plex_send_marks n, json_each(n.servers) s WHERE n.user_id = ?1 AND s.value ->> 0 = ?2 "
      "AND NOT EXISTS (SELECT 1 FROM plex_send_queue w INDEXED BY plex_send_queue_waiting_idx "
      "WHERE w.user_id = ?1 AND w.item_type = n.item_type AND w.item_id = n.item_id AND "
      "w.connection_id = ?2 AND w.status = 'waiting'))) GROUP BY status, outcome",
      user_id, connection_id, cutoff);
}

// These totals come from a table of their own, not from queue rows, so no cut-off applies. The
// query has no fallback values: for a pair without a row the caller gets whatever query_one
// answers for an empty result.
Result<PlexSendCountsRow> PlexSendStatusQueries::get_plex_send_counts(const Context& ctx,
                                                                      int64_t connection_id,
                                                                      int64_t user_id) const {
  return self(this).query_one<PlexSendCountsRow>(
      ctx,
      "SELECT sent, already_watched, not_on_plex, needs_closer_match, no_access, couldnt_send, "
      "dropped FROM plex_send_counts WHERE connection_id = ? AND user_id = ?",
      connection_id, user_id);
}

// The item type is part of each title join, because movie 7 and episode 7 are different items with
// one number. For a movie the show title is '' and both numbers are 0; an item that has since been
// removed keeps its place in the list with empty titles. Equal finish times are ordered by id, so
// the limit cuts at the same place on each call.
Result<std::vector<ListPlexSendExamplesRow>> PlexSendStatusQueries::list_plex_send_examples(
    const Context& ctx, int64_t connection_id, int64_t user_id, std::string_view outcome,
    std::string_view cutoff, int64_t limit) const {
  return self(this).query_all<ListPlexSendExamplesRow>(
      ctx,
      "SELECT q.id, q.outcome, q.kind, q.item_type, q.item_id, "
      "COALESCE(m.title, e.title, ''), COALESCE(sh.title, ''), COALESCE(se.number, 0), "
      "COALESCE(e.number, 0), q.finished_at FROM plex_send_queue q INDEXED BY "
      "plex_send_queue_outcome_idx "
      "LEFT JOIN movies m ON q.item_type = 'movie' AND m.id = q.item_id "
      "LEFT JOIN episodes e ON q.item_type = 'episode' AND e.id = q.item_id "
      "LEFT JOIN seasons se ON se.id = e.season_id LEFT JOIN shows sh ON sh.id = e.show_id "
      "WHERE q.user_id = ?1 AND q.status = 'done' AND q.outcome = ?2 AND q.finished_at >= ?3 "
      "AND q.connection_id = ?4 ORDER BY q.finished_at DESC, q.id DESC LIMIT ?5",
      user_id, outcome, cutoff, connection_id, limit);
}

// The text is put together once, on the first call, and reused. The search starts from all
// finished rows in the due order, since user 0 leaves no person to search by. User 0 gives a row
// for each person with something to retry, another id at most one row, and people with nothing to
// retry do not appear.
Result<std::vector<CountRetryablePlexSendsRow>> PlexSendStatusQueries::count_retryable_plex_sends(
    const Context& ctx, int64_t connection_id, int64_t user_id) const {
  static const std::string sql = std::string(
                                     "SELECT q.user_id, count(*) FROM plex_send_queue q INDEXED BY "
                                     "plex_send_queue_due_idx WHERE ") +
                                 std::string(kRetryable) + " GROUP BY q.user_id ORDER BY q.user_id";
  return self(this).query_all<CountRetryablePlexSendsRow>(ctx, sql, connection_id, user_id);
}

// Failed rows are put back in place, not copied: they keep id, revision and changed_at, while
// attempts, lease and outcome start afresh and the row is due from now. The shared condition's
// check for a waiting row matters most here, since moving a failed row beside one for the same
// item would break the one-waiting-row index. The inner SELECT supplies the alias q that the
// condition is written for. Returns how many rows moved.
Result<int64_t> PlexSendStatusQueries::retry_plex_sends(const Context& ctx, std::string_view now,
                                                        int64_t connection_id,
                                                        int64_t user_id) const {
  static const std::string sql =
      std::string(
          "UPDATE plex_send_queue SET status = 'waiting', outcome = '', queued_at = ?3, "
          "due_at = ?3, finished_at = '', lease_until = '', attempts = 0 WHERE id IN (SELECT "
          "q.id FROM plex_send_queue q INDEXED BY plex_send_queue_due_idx WHERE ") +
      std::string(kRetryable) + ")";
  return self(this).exec_rows(ctx, sql, connection_id, user_id, now);
}

// SQL evaluates every right-hand side against the old row, so each CASE compares with the switch
// as it was, though send_watched is set in the same statement. If user 3 turned it on and user 5
// turns it on again, user 3 and the first time stay recorded, yet the result is still 1. Zero
// means that there is no such link.
Result<int64_t> PlexSendStatusQueries::set_plex_send_switch(const Context& ctx, bool on,
                                                            std::optional<int64_t> set_by,
                                                            std::string_view now,
                                                            int64_t connection_id,
                                                            int64_t user_id) const {
  // Every column is written (unchanged ones with their own value), so the
  // link counts as touched whether or not the switch moved.
  return self(this).exec_rows(
      ctx,
      "UPDATE plex_user_links SET send_set_by = CASE WHEN send_watched = ?1 THEN send_set_by "
      "ELSE ?2 END, send_set_at = CASE WHEN send_watched = ?1 THEN send_set_at ELSE ?3 END, "
      "send_watched = ?1 WHERE connection_id = ?4 AND user_id = ?5",
      int64_t{on ? 1 : 0}, set_by, now, connection_id, user_id);
}

// EXISTS gives one row whatever the table holds, so a person without a preference reads as false
// and not as a missing result.
Result<bool> PlexSendStatusQueries::plex_send_turned_off(const Context& ctx,
                                                         int64_t user_id) const {
  return self(this).query_one<bool>(
      ctx, "SELECT EXISTS (SELECT 1 FROM plex_send_preferences WHERE user_id = ? AND off = 1)",
      user_id);
}

// Turning sending back on keeps the row with off = 0 instead of deleting it. updated_at moves on
// each call, even when the choice stays the same.
Status PlexSendStatusQueries::set_plex_send_preference(const Context& ctx, int64_t user_id,
                                                       bool off, std::string_view now) const {
  return self(this).exec(ctx,
                         "INSERT INTO plex_send_preferences (user_id, off, updated_at) VALUES "
                         "(?1, ?2, ?3) ON CONFLICT (user_id) DO UPDATE SET off = ?2, "
                         "updated_at = ?3",
                         user_id, int64_t{off ? 1 : 0}, now);
}

// The conflict clause repeats the condition status = 'waiting' because the unique index covers
// waiting rows only, and SQLite needs it to match that index. An item that already waits is left
// untouched and gives 0; a leased or finished row for it does not stand in the way. Status is not
// listed, so the column's default sets it.
Result<int64_t> PlexSendStatusQueries::insert_plex_send_now(
    const Context& ctx, const InsertPlexSendNowParams& p) const {
  return self(this).exec_rows(
      ctx,
      "INSERT INTO plex_send_queue (connection_id, user_id, plex_user_id, item_type, item_id, "
      "kind, revision, changed_at, queued_at, due_at) VALUES (?1, ?2, ?3, ?4, ?5, 'mark', ?6, "
      "?7, ?7, ?7) ON CONFLICT (user_id, item_type, item_id, connection_id) WHERE status = "
      "'waiting' DO NOTHING",
      p.connection_id, p.user_id, p.plex_user_id, p.item_type, p.item_id, p.revision, p.now);
}

// A watched item without a guard row is still listed, with owner '' and revision 0. Movies carry
// their library themselves, while episodes are traced to it through their show. Partly watched
// items are left out by completed = 1.
Result<std::vector<ListLocalWatchedRow>> PlexSendStatusQueries::list_local_watched(
    const Context& ctx, int64_t user_id, int64_t library_id) const {
  return self(this).query_all<ListLocalWatchedRow>(
      ctx,
      "SELECT w.item_type, w.item_id, COALESCE(g.owner, ''), COALESCE(g.revision, 0) FROM "
      "watch_state w LEFT JOIN watch_guards g ON g.user_id = w.user_id AND g.item_type = "
      "w.item_type AND g.item_id = w.item_id WHERE w.user_id = ?1 AND w.completed = 1 AND ("
      "(w.item_type = 'movie' AND w.item_id IN (SELECT id FROM movies WHERE library_id = ?2)) "
      "OR (w.item_type = 'episode' AND w.item_id IN (SELECT e.id FROM episodes e JOIN shows s "
      "ON s.id = e.show_id WHERE s.library_id = ?2))) ORDER BY w.item_type, w.item_id",
      user_id, library_id);
}

// The one-row subquery k carries the type and id asked for, so the LEFT JOINs have a row to hang
// on and an answer comes back even when the item is gone, with empty titles and zeros. Selecting
// straight from movies or episodes would give no row then.
Result<GetPlexSendItemTitleRow> PlexSendStatusQueries::get_plex_send_item_title(
    const Context& ctx, std::string_view item_type, int64_t item_id) const {
  return self(this).query_one<GetPlexSendItemTitleRow>(
      ctx,
      "SELECT COALESCE(m.title, e.title, ''), COALESCE(sh.title, ''), COALESCE(se.number, 0), "
      "COALESCE(e.number, 0) FROM (SELECT ?1 AS t, ?2 AS i) k LEFT JOIN movies m ON k.t = "
      "'movie' AND m.id = k.i LEFT JOIN episodes e ON k.t = 'episode' AND e.id = k.i LEFT JOIN "
      "seasons se ON se.id = e.season_id LEFT JOIN shows sh ON sh.id = e.show_id",
      item_type, item_id);
}

}  // namespace vc::db

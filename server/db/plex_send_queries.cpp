#include "db/plex_send_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

constexpr std::string_view kQueueColumns =
    "connection_id, user_id, plex_user_id, item_type, item_id, kind, revision, changed_at, "
    "queued_at, due_at";

// The person's links that may send (the person is parameter `user`).
std::string sendable(int user) {
  return fmt::format(
      "l.user_id = ?{0} AND l.send_watched = 1 AND NOT EXISTS (SELECT 1 FROM "
      "plex_send_preferences p WHERE p.user_id = ?{0} AND p.off = 1)",
      user);
}

// Episodes of the scope a season or show mark marks (aired by the date, or
// with a present file) that the person has not completed yet. The same
// test as the mark's own, so the queue and the marks cover one set.
std::string queue_scope_sql(std::string_view scope) {
  return fmt::format(
      "INSERT OR REPLACE INTO plex_send_queue ({}) "
      "SELECT l.connection_id, l.user_id, l.plex_user_id, 'episode', e.id, 'mark', ?1, ?2, ?2, ?3 "
      "FROM plex_user_links l JOIN episodes e ON e.{} = ?5 "
      "WHERE {} "
      "AND ((e.air_date IS NOT NULL AND e.air_date <> '' AND e.air_date <= ?6) OR EXISTS ("
      "SELECT 1 FROM episode_files ef JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND f.status = 'present')) "
      "AND NOT EXISTS (SELECT 1 FROM watch_state w WHERE w.user_id = ?4 AND "
      "w.item_type = 'episode' AND w.item_id = e.id AND w.completed = 1)",
      kQueueColumns, scope, sendable(4));
}

std::string drop_queued_scope_sql(std::string_view scope) {
  return fmt::format(
      "DELETE FROM plex_send_queue WHERE user_id = ?1 AND status = 'waiting' AND "
      "item_type = 'episode' AND item_id IN (SELECT id FROM episodes WHERE {} = ?2)",
      scope);
}

// A guard's pending mark taken off it.
constexpr std::string_view kNoPendingMark =
    "send_kind = NULL, send_revision = NULL, send_changed_at = NULL, send_queued_at = NULL, "
    "send_due_at = NULL, send_servers = NULL, send_order = NULL";

std::string drop_pending_scope_sql(std::string_view scope) {
  return fmt::format(
      "UPDATE watch_guards SET {} WHERE user_id = ?1 AND item_type = 'episode' AND "
      "item_id IN (SELECT id FROM episodes WHERE {} = ?2) AND send_servers IS NOT NULL",
      kNoPendingMark, scope);
}

}  // namespace

Result<bool> PlexSendQueries::queue_plex_send(const Context& ctx,
                                              const QueuePlexSendParams& p) const {
  // The pending mark goes on the person's guard of the item, which the
  // change claims anyway: the statement claims it too (as claim_watch_guard
  // does) and writes no page the same change with no link would not. One
  // row whatever the number of servers: the aggregate answers one row even
  // over no links, which HAVING turns into none.
  static const std::string sql = fmt::format(
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, send_kind, "
      "send_revision, send_changed_at, send_queued_at, send_due_at, send_servers, send_order) "
      "SELECT ?8, ?1, ?2, 'local', ?4, ?3, ?4, ?5, ?6, ?7, "
      "json_group_array(json_array(l.connection_id, l.plex_user_id)), "
      "(SELECT send_marks + 1 FROM watch_revision) "
      "FROM plex_user_links l WHERE {} HAVING count(*) > 0 "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET owner = 'local', "
      "import_run = NULL, revision = excluded.revision, updated_at = {}, "
      "send_kind = excluded.send_kind, send_revision = excluded.send_revision, "
      "send_changed_at = excluded.send_changed_at, send_queued_at = excluded.send_queued_at, "
      "send_due_at = excluded.send_due_at, send_servers = excluded.send_servers, "
      "send_order = excluded.send_order",
      sendable(8), kNow);
  const int64_t queued =
      TRY(self(this).exec_rows(ctx, sql, p.item_type, p.item_id, p.kind, p.revision, p.changed_at,
                               p.queued_at, p.due_at, p.user_id));
  if (queued == 0) return false;
  // The revision's row, which the change wrote already, counts the marks
  // since the last spread (and orders them).
  TRY(self(this).exec(ctx, "UPDATE watch_revision SET send_marks = send_marks + 1"));
  return true;
}

Status PlexSendQueries::spread_plex_send_marks(const Context& ctx) const {
  // No mark since the last spread: the guards are not read at all.
  if (TRY(self(this).query_one<int64_t>(ctx, "SELECT send_marks FROM watch_revision")) == 0)
    return ok();
  // A connection removed since the mark took its rows with it.
  static const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO plex_send_queue ({}) "
      "SELECT s.value ->> 0, g.user_id, s.value ->> 1, g.item_type, g.item_id, g.send_kind, "
      "g.send_revision, g.send_changed_at, g.send_queued_at, g.send_due_at "
      "FROM watch_guards g, json_each(g.send_servers) s "
      "WHERE g.send_servers IS NOT NULL AND "
      "EXISTS (SELECT 1 FROM plex_connections c WHERE c.id = s.value ->> 0) "
      "ORDER BY g.send_order, s.key",
      kQueueColumns);
  TRY(self(this).exec(ctx, sql));
  static const std::string clear =
      fmt::format("UPDATE watch_guards SET {} WHERE send_servers IS NOT NULL", kNoPendingMark);
  TRY(self(this).exec(ctx, clear));
  return self(this).exec(ctx, "UPDATE watch_revision SET send_marks = 0");
}

Status PlexSendQueries::queue_plex_sends_for_season(const Context& ctx, int64_t revision,
                                                    std::string_view now, std::string_view due_at,
                                                    int64_t user_id, int64_t season_id,
                                                    std::optional<std::string_view> today) const {
  static const std::string sql = queue_scope_sql("season_id");
  return self(this).exec(ctx, sql, revision, now, due_at, user_id, season_id, today);
}

Status PlexSendQueries::queue_plex_sends_for_show(const Context& ctx, int64_t revision,
                                                  std::string_view now, std::string_view due_at,
                                                  int64_t user_id, int64_t show_id,
                                                  std::optional<std::string_view> today) const {
  static const std::string sql = queue_scope_sql("show_id");
  return self(this).exec(ctx, sql, revision, now, due_at, user_id, show_id, today);
}

Status PlexSendQueries::drop_waiting_plex_sends(const Context& ctx, int64_t user_id,
                                                std::string_view item_type,
                                                std::span<const int64_t> item_ids) const {
  if (item_ids.empty()) return ok();
  const std::string ids = fmt::format("[{}]", fmt::join(item_ids, ","));
  TRY(self(this).exec(ctx,
                      "DELETE FROM plex_send_queue WHERE user_id = ? AND status = 'waiting' AND "
                      "item_type = ? AND item_id IN (SELECT value FROM json_each(?))",
                      user_id, item_type, ids));
  static const std::string pending = fmt::format(
      "UPDATE watch_guards SET {} WHERE user_id = ? AND item_type = ? AND "
      "item_id IN (SELECT value FROM json_each(?)) AND send_servers IS NOT NULL",
      kNoPendingMark);
  return self(this).exec(ctx, pending, user_id, item_type, ids);
}

Status PlexSendQueries::drop_waiting_plex_sends_for_season(const Context& ctx, int64_t user_id,
                                                           int64_t season_id) const {
  static const std::string queued = drop_queued_scope_sql("season_id");
  static const std::string pending = drop_pending_scope_sql("season_id");
  TRY(self(this).exec(ctx, queued, user_id, season_id));
  return self(this).exec(ctx, pending, user_id, season_id);
}

Status PlexSendQueries::drop_waiting_plex_sends_for_show(const Context& ctx, int64_t user_id,
                                                         int64_t show_id) const {
  static const std::string queued = drop_queued_scope_sql("show_id");
  static const std::string pending = drop_pending_scope_sql("show_id");
  TRY(self(this).exec(ctx, queued, user_id, show_id));
  return self(this).exec(ctx, pending, user_id, show_id);
}

}  // namespace vc::db

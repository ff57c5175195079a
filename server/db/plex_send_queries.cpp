#include "db/plex_send_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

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

std::string drop_scope_sql(std::string_view table, std::string_view scope) {
  return fmt::format(
      "DELETE FROM {} WHERE user_id = ?1 AND {}"
      "item_type = 'episode' AND item_id IN (SELECT id FROM episodes WHERE {} = ?2)",
      table, table == "plex_send_queue" ? "status = 'waiting' AND " : "", scope);
}

}  // namespace

Status PlexSendQueries::queue_plex_send(const Context& ctx, const QueuePlexSendParams& p) const {
  // One row whatever the number of servers: the aggregate answers one row
  // even over no links, which HAVING turns into none.
  static const std::string sql = fmt::format(
      "INSERT INTO plex_send_marks (user_id, item_type, item_id, kind, revision, changed_at, "
      "queued_at, due_at, servers) SELECT ?8, ?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "json_group_array(json_array(l.connection_id, l.plex_user_id)) "
      "FROM plex_user_links l WHERE {} HAVING count(*) > 0",
      sendable(8));
  return self(this).exec(ctx, sql, p.item_type, p.item_id, p.kind, p.revision, p.changed_at,
                         p.queued_at, p.due_at, p.user_id);
}

Status PlexSendQueries::spread_plex_send_marks(const Context& ctx) const {
  // A connection removed since the mark took its rows with it.
  static const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO plex_send_queue ({}) "
      "SELECT s.value ->> 0, m.user_id, s.value ->> 1, m.item_type, m.item_id, m.kind, "
      "m.revision, m.changed_at, m.queued_at, m.due_at "
      "FROM plex_send_marks m, json_each(m.servers) s "
      "WHERE EXISTS (SELECT 1 FROM plex_connections c WHERE c.id = s.value ->> 0) "
      "ORDER BY m.id, s.key",
      kQueueColumns);
  TRY(self(this).exec(ctx, sql));
  return self(this).exec(ctx, "DELETE FROM plex_send_marks");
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
  // The pending marks are few (the send worker spreads them every pass).
  return self(this).exec(ctx,
                         "DELETE FROM plex_send_marks WHERE user_id = ? AND item_type = ? AND "
                         "item_id IN (SELECT value FROM json_each(?))",
                         user_id, item_type, ids);
}

Status PlexSendQueries::drop_waiting_plex_sends_for_season(const Context& ctx, int64_t user_id,
                                                           int64_t season_id) const {
  static const std::string queued = drop_scope_sql("plex_send_queue", "season_id");
  static const std::string pending = drop_scope_sql("plex_send_marks", "season_id");
  TRY(self(this).exec(ctx, queued, user_id, season_id));
  return self(this).exec(ctx, pending, user_id, season_id);
}

Status PlexSendQueries::drop_waiting_plex_sends_for_show(const Context& ctx, int64_t user_id,
                                                         int64_t show_id) const {
  static const std::string queued = drop_scope_sql("plex_send_queue", "show_id");
  static const std::string pending = drop_scope_sql("plex_send_marks", "show_id");
  TRY(self(this).exec(ctx, queued, user_id, show_id));
  return self(this).exec(ctx, pending, user_id, show_id);
}

}  // namespace vc::db

/*
 * Runs the SQL behind play history: devices, history items, plays, groups of plays and the daily
 * and monthly totals. A play is inserted open, updated while stopped_at is null, then stopped and
 * either put in a group of its own or joined to an earlier one. The daily totals are computed from
 * finished plays and the monthly ones from the daily rows, so days are rebuilt before their month.
 * Every method goes through self(this) with the caller's Context, and none begins a transaction,
 * so those with several statements are atomic only if the caller makes them so.
 */
#include "db/activity_queries.h"

#include "db/queries.h"

namespace vc::db {

// Gives back the id itself, not a flag; a missing user shows as whatever query_one returns when
// there is no row.
Result<int64_t> ActivityQueries::user_exists(const Context& ctx, int64_t user_id) const {
  return self(this).query_one<int64_t>(ctx, "SELECT id FROM users WHERE id = ?", user_id);
}

// One row per user and device key. A known device gets the new details but keeps its
// first_seen_at, which the update leaves out; seen_at is bound twice for the insert. DO UPDATE
// makes RETURNING give the id for an old row too, where DO NOTHING would return none.
Result<int64_t> ActivityQueries::upsert_device(const Context& ctx, int64_t user_id,
                                               std::string_view key, std::string_view name,
                                               std::string_view product, std::string_view platform,
                                               std::string_view version, std::string_view last_ip,
                                               std::string_view seen_at) const {
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO devices (user_id, device_key, name, product, platform, version, last_ip, "
      "first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, device_key) DO UPDATE SET name = excluded.name, "
      "product = excluded.product, platform = excluded.platform, version = excluded.version, "
      "last_ip = excluded.last_ip, last_seen_at = excluded.last_seen_at RETURNING id",
      user_id, key, name, product, platform, version, last_ip, seen_at, seen_at);
}

// Keyed by item type and id together, so the same item_id may stand for two items of different
// types. A conflict overwrites the stored titles, numbers and paths but keeps the row's id, so
// plays that point at it stay linked.
Result<int64_t> ActivityQueries::upsert_history_item(const Context& ctx, const HistoryItemRow& i,
                                                     std::string_view updated_at) const {
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO history_items (item_type, item_id, movie_id, show_id, library_id, title, "
      "show_title, season_number, episode_number, year, poster_path, art_path, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (item_type, item_id) DO UPDATE SET movie_id = excluded.movie_id, "
      "show_id = excluded.show_id, library_id = excluded.library_id, title = excluded.title, "
      "show_title = excluded.show_title, season_number = excluded.season_number, "
      "episode_number = excluded.episode_number, year = excluded.year, "
      "poster_path = excluded.poster_path, art_path = excluded.art_path, "
      "updated_at = excluded.updated_at RETURNING id",
      i.item_type, i.item_id, i.movie_id, i.show_id, i.library_id, i.title, i.show_title,
      i.season_number, i.episode_number, i.year, i.poster_path, i.art_path, updated_at);
}

// Frees a public id for another play by renaming its holder: "abc" on row 42 becomes "abc~42". The
// row id keeps the new names apart. Afterwards stored_stream no longer finds the old row under
// "abc".
Status ActivityQueries::release_play_public_id(const Context& ctx, std::string_view public_id,
                                               int64_t user_id) const {
  return self(this).exec(
      ctx,
      "UPDATE plays SET public_id = public_id || '~' || id WHERE public_id = ? AND user_id = ?",
      public_id, user_id);
}

// started_at is bound twice, as the start and as the first last_seen_at. The values are matched to
// columns by position alone, so a new column has to go into the column list, the placeholders and
// the arguments at the same place.
Result<int64_t> ActivityQueries::insert_play(const Context& ctx, const NewPlayRow& r) const {
  return self(this).query_one<int64_t>(
      ctx,
      "INSERT INTO plays (public_id, user_id, user_name, device_id, history_item_id, "
      "media_file_id, library_id, item_type, show_id, state, started_at, last_seen_at, "
      "start_position_ms, end_position_ms, max_position_ms, duration_ms, mode, reasons, source, "
      "stream, encoder, quality, ip, network, local_day, local_hour, local_weekday) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id",
      r.public_id, r.user_id, r.user_name, r.device_id, r.history_item_id, r.media_file_id,
      r.library_id, r.item_type, r.show_id, r.state, r.started_at, r.started_at,
      r.start_position_ms, r.end_position_ms, r.max_position_ms, r.duration_ms, r.mode, r.reasons,
      r.source, r.stream, r.encoder, r.quality, r.ip, r.network, r.local_day, r.local_hour,
      r.local_weekday);
}

// The stopped_at test keeps a late update from changing a play that has already ended. Such an
// update matches no row and is not reported as an error by the SQL.
Status ActivityQueries::update_play(const Context& ctx, const PlayRowUpdate& u) const {
  return self(this).exec(
      ctx,
      "UPDATE plays SET state = ?, last_seen_at = ?, played_ms = ?, paused_ms = ?, "
      "buffering_ms = ?, start_position_ms = ?, end_position_ms = ?, max_position_ms = ?, "
      "duration_ms = ?, completed = ?, mode = ?, reasons = ?, source = ?, stream = ?, "
      "encoder = ?, quality = ?, bytes_sent = ?, auto = ? WHERE id = ? AND stopped_at IS NULL",
      u.state, u.last_seen_at, u.played_ms, u.paused_ms, u.buffering_ms, u.start_position_ms,
      u.end_position_ms, u.max_position_ms, u.duration_ms, u.completed, u.mode, u.reasons, u.source,
      u.stream, u.encoder, u.quality, u.bytes_sent, u.auto_json, u.id);
}

Result<PlayKeepFacts> ActivityQueries::play_keep_facts(const Context& ctx, int64_t id) const {
  return self(this).query_one<PlayKeepFacts>(
      ctx, "SELECT played_ms, completed FROM plays WHERE id = ?", id);
}

// Removes the row whether open or finished and touches neither its group nor the totals; a caller
// deleting a grouped play has to repair those itself.
Status ActivityQueries::delete_play(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM plays WHERE id = ?", id);
}

// Has no test for an earlier stop, so a second call replaces the time and the reason.
Status ActivityQueries::stop_play_row(const Context& ctx, int64_t id, std::string_view stopped_at,
                                      std::string_view reason) const {
  const auto& q = self(this);
  TRY(q.exec(ctx, "UPDATE plays SET state = 'stopped', stopped_at = ?, end_reason = ? WHERE id = ?",
             stopped_at, reason, id));
  // The two-argument max keeps the later time, so stopping an old play cannot move the device's
  // last_seen_at back. It compares text, which needs both times in one sortable format.
  return q.exec(ctx,
                "UPDATE devices SET last_seen_at = max(last_seen_at, ?) "
                "WHERE id = (SELECT device_id FROM plays WHERE id = ?)",
                stopped_at, id);
}

Result<PlayGroupFacts> ActivityQueries::play_group_facts(const Context& ctx, int64_t id) const {
  return self(this).query_one<PlayGroupFacts>(
      ctx,
      "SELECT user_id, history_item_id, start_position_ms, played_ms, started_at, local_day "
      "FROM plays WHERE id = ?",
      id);
}

// Looks only at rows marked group_latest, since those carry the totals of their group. It takes
// the newest one for the same user and item that started no later than this play, with the higher
// id winning a tie.
Result<PreviousGroup> ActivityQueries::previous_group(const Context& ctx, int64_t id,
                                                      int64_t user_id, int64_t history_item_id,
                                                      std::string_view started_at) const {
  return self(this).query_one<PreviousGroup>(
      ctx,
      "SELECT id, group_id, group_count, group_started_at, group_played_ms, end_position_ms, "
      "completed, local_day FROM plays WHERE history_item_id = ? AND user_id = ? "
      "AND group_latest = 1 AND id <> ? AND started_at <= ? "
      "ORDER BY started_at DESC, id DESC LIMIT 1",
      history_item_id, user_id, id, started_at);
}

// Moves the latest mark from prev to this play and carries the totals on: 3 plays of 600000 ms
// joined by one of 120000 ms become 4 plays and 720000 ms. The sums come from prev as it was read,
// so nothing may change the group in between. If prev lies on another day, that day's play count
// changes too.
Status ActivityQueries::join_group(const Context& ctx, int64_t id, const PreviousGroup& prev,
                                   int64_t played_ms) const {
  const auto& q = self(this);
  TRY(q.exec(ctx, "UPDATE plays SET group_latest = 0 WHERE id = ?", prev.id));
  return q.exec(ctx,
                "UPDATE plays SET group_id = ?, group_latest = 1, group_started_at = ?, "
                "group_played_ms = ?, group_count = ? WHERE id = ?",
                prev.group_id, prev.group_started_at, prev.group_played_ms + played_ms,
                prev.group_count + 1, id);
}

// Copies played_ms as it stands now, so the final played time must be stored first.
Status ActivityQueries::own_group(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx,
                         "UPDATE plays SET group_id = id, group_latest = 1, "
                         "group_started_at = started_at, group_played_ms = played_ms, "
                         "group_count = 1 WHERE id = ?",
                         id);
}

// The order matters to set_group, which takes the first member as the group's start and the last
// as its latest play.
Result<std::vector<GroupMember>> ActivityQueries::group_members(const Context& ctx,
                                                                int64_t group_id) const {
  return self(this).query_all<GroupMember>(
      ctx,
      "SELECT id, started_at, played_ms, local_day FROM plays WHERE group_id = ? "
      "AND stopped_at IS NOT NULL ORDER BY started_at, id",
      group_id);
}

// Rebuilds a group from its remaining members, which must be in the order group_members gives. The
// group takes the first member's id, so it survives the deletion of the play it was named after.
// Members 7, 9 and 12 with 60000, 30000 and 10000 ms become group 7, with 100000 ms and a count of
// 3 on row 12.
Status ActivityQueries::set_group(const Context& ctx,
                                  const std::vector<GroupMember>& members) const {
  if (members.empty()) return ok();
  const auto& q = self(this);
  const GroupMember& first = members.front();
  const GroupMember& last = members.back();
  int64_t total = 0;
  for (const auto& m : members) {
    total += m.played_ms;
    TRY(q.exec(ctx,
               "UPDATE plays SET group_id = ?, group_latest = ?, group_started_at = ? "
               "WHERE id = ?",
               first.id, m.id == last.id, first.started_at, m.id));
  }
  // Only the last row gets the totals; the other members keep older figures, so totals are to be
  // read where group_latest is 1.
  return q.exec(ctx, "UPDATE plays SET group_played_ms = ?, group_count = ? WHERE id = ?", total,
                static_cast<int64_t>(members.size()), last.id);
}

// Deleting first makes a repeat harmless and drops combinations that no longer occur. Summing
// group_latest counts a group once, on the day of its latest play, while played_ms stays on the
// day of each play. Plays without a user are gathered under user 0.
Status ActivityQueries::rebuild_day(const Context& ctx, std::string_view day) const {
  const auto& q = self(this);
  TRY(q.exec(ctx, "DELETE FROM activity_daily WHERE local_day = ?", day));
  return q.exec(ctx,
                "INSERT INTO activity_daily (local_day, user_id, item_type, mode, network, plays, "
                "played_ms) SELECT local_day, coalesce(user_id, 0), item_type, mode, network, "
                "sum(group_latest), sum(played_ms) FROM plays "
                "WHERE local_day = ? AND stopped_at IS NOT NULL "
                "GROUP BY local_day, coalesce(user_id, 0), item_type, mode, network",
                day);
}

Status ActivityQueries::rebuild_month(const Context& ctx, std::string_view month) const {
  const auto& q = self(this);
  TRY(q.exec(ctx, "DELETE FROM activity_monthly WHERE local_month = ?", month));
  const std::string from = std::string(month) + "-01";
  // Days compare as text, so "2024-05-99" lies above "2024-05-31" and below "2024-06-01", and no
  // month length is needed.
  const std::string to = std::string(month) + "-99";
  return q.exec(ctx,
                "INSERT INTO activity_monthly (local_month, user_id, item_type, mode, network, "
                "plays, played_ms) SELECT ?, user_id, item_type, mode, network, sum(plays), "
                "sum(played_ms) FROM activity_daily WHERE local_day >= ? AND local_day < ? "
                "GROUP BY user_id, item_type, mode, network",
                month, from, to);
}

Result<std::vector<OpenPlay>> ActivityQueries::open_plays(const Context& ctx) const {
  return self(this).query_all<OpenPlay>(
      ctx, "SELECT id, last_seen_at FROM plays WHERE stopped_at IS NULL ORDER BY id");
}

Result<StoredStream> ActivityQueries::stored_stream(const Context& ctx, std::string_view public_id,
                                                    int64_t user_id) const {
  return self(this).query_one<StoredStream>(
      ctx,
      "SELECT mode, reasons, source, stream, encoder, quality FROM plays "
      "WHERE public_id = ? AND user_id = ?",
      public_id, user_id);
}

namespace {
// Finished rows named by id or by group; both lists are JSON arrays.
constexpr std::string_view kSelected =
    "stopped_at IS NOT NULL AND (id IN (SELECT value FROM json_each(?)) "
    "OR group_id IN (SELECT value FROM json_each(?)))";
}  // namespace

// Has to run before delete_selected with the same lists, because afterwards the condition finds
// nothing. The result tells which groups to regroup and which days to rebuild.
Result<std::vector<GroupDay>> ActivityQueries::selected_group_days(
    const Context& ctx, std::string_view ids_json, std::string_view groups_json) const {
  return self(this).query_all<GroupDay>(
      ctx,
      std::string("SELECT DISTINCT group_id, local_day FROM plays WHERE ") +
          std::string(kSelected) + " ORDER BY group_id, local_day",
      ids_json, groups_json);
}

// Open plays stay even when named. A list with nothing in it must be passed as "[]", since
// json_each fails on text that is not JSON.
Result<int64_t> ActivityQueries::delete_selected(const Context& ctx, std::string_view ids_json,
                                                 std::string_view groups_json) const {
  return self(this).exec_rows(ctx, std::string("DELETE FROM plays WHERE ") + std::string(kSelected),
                              ids_json, groups_json);
}

// To be read before delete_finished_before removes the rows: a group that reaches past the cutoff
// keeps its later members and needs set_group. Plays not yet in a group are left out.
Result<std::vector<int64_t>> ActivityQueries::groups_before(const Context& ctx,
                                                            std::string_view day) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT DISTINCT group_id FROM plays WHERE local_day < ? AND group_id IS NOT NULL "
      "ORDER BY group_id",
      day);
}

// The day itself is kept, and so is an old play that is still open.
Result<int64_t> ActivityQueries::delete_finished_before(const Context& ctx,
                                                        std::string_view day) const {
  return self(this).exec_rows(
      ctx, "DELETE FROM plays WHERE local_day < ? AND stopped_at IS NOT NULL", day);
}

Result<int64_t> ActivityQueries::count_finished_before(const Context& ctx,
                                                       std::string_view day) const {
  // The open plays are few: counting them apart keeps both counts in an
  // index instead of reading every old row for its stopped_at.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT (SELECT COUNT(*) FROM plays INDEXED BY plays_day_idx WHERE local_day < ?1) - "
      "(SELECT COUNT(*) FROM plays INDEXED BY plays_open_idx "
      "WHERE stopped_at IS NULL AND local_day < ?1)",
      day);
}

// Counts open and finished plays alike, and depends on its named index in the same way.
Result<int64_t> ActivityQueries::count_library_plays(const Context& ctx, int64_t library_id) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT COUNT(*) FROM plays INDEXED BY plays_library_idx WHERE library_id = ?",
      library_id);
}

Status ActivityQueries::delete_totals_before(const Context& ctx, std::string_view day) const {
  const auto& q = self(this);
  TRY(q.exec(ctx, "DELETE FROM activity_daily WHERE local_day < ?", day));
  // The first 7 characters are the month: "2024-05-15" drops days before the 15th but only months
  // before "2024-05". May keeps its full monthly row, and running rebuild_month for it afterwards
  // would shrink it to the days that are left.
  return q.exec(ctx, "DELETE FROM activity_monthly WHERE local_month < ?", day.substr(0, 7));
}

}  // namespace vc::db

/*
 * Builds the SQL for statistics over recorded plays and turns the rows into the structs of the
 * header. Shared helpers append a condition to the text and its values to an argument list
 * together, so the order of the calls must follow the order of the placeholders. Wide reads hand
 * rows to a callback one at a time, while grouped reads return a vector. Series come from the
 * precomputed daily or monthly totals unless a viewer's reach is set, in which case the plays rows
 * are summed directly.
 */
#include "db/activity_stats_queries.h"

#include <fmt/format.h>

#include "db/queries.h"
#include "db/time_text.h"

namespace vc::db {

namespace {

// Streams the rows, so memory stays flat however many match. The first failure of the query, of a
// row or of fn ends the loop and is returned, so fn can stop a scan early by returning an error.
// Columns are matched to T by position: each select list follows the order of the struct's
// described fields.
template <class T>
Status each_row(const Context& ctx, const Queries& q, const std::string& sql,
                const std::vector<Arg>& args, const std::function<Status(const T&)>& fn) {
  auto rows = TRY(q.db().query_context(ctx, sql, args));
  while (TRY(rows.next())) TRY(fn(TRY(scan<T>(rows.row()))));
  return ok();
}

template <class T>
Result<std::vector<T>> all_rows(const Context& ctx, const Queries& q, const std::string& sql,
                                const std::vector<Arg>& args) {
  std::vector<T> out;
  TRY(each_row<T>(ctx, q, sql, args, [&](const T& r) -> Status {
    out.push_back(r);
    return ok();
  }));
  return out;
}

// The scope's condition over `plays p`; its values go to args, which keep
// views of s (alive for the statement).
std::string scope_condition(const StatsScope& s, std::vector<Arg>& args) {
  // The placeholders are positional, so each piece of text added here pushes its values in the
  // same step. With a person and a reach set, the list is since, user_id, the reach's user_id,
  // files_json.
  std::string sql = "p.started_at >= ?";
  args.emplace_back(s.since);
  if (s.user_id != 0) {
    sql += " AND p.user_id = ?";
    args.emplace_back(s.user_id);
  }
  if (s.library_id != 0) {
    sql += " AND p.library_id = ?";
    args.emplace_back(s.library_id);
  }
  if (s.reach) {
    sql += " AND " + history_reach_condition();
    args.emplace_back(s.reach->user_id);
    args.emplace_back(s.reach->files_json);
  }
  return sql;
}

// Call this at the point where the text and args both end at the same placeholder; values pushed
// earlier or later than their text would bind to the wrong condition.
void add_reach(const std::optional<HistoryReach>& reach, std::string& sql, std::vector<Arg>& args) {
  if (!reach) return;
  sql += " AND " + history_reach_condition();
  args.emplace_back(reach->user_id);
  args.emplace_back(reach->files_json);
}

}  // namespace

SeriesSplit series_split(std::string_view name) {
  if (name == "mode") return SeriesSplit::Mode;
  if (name == "user") return SeriesSplit::User;
  if (name == "network") return SeriesSplit::Network;
  return SeriesSplit::Type;
}

Status ActivityStatsQueries::stats_scan(
    const Context& ctx, const StatsScope& s,
    const std::function<Status(const StatsScanRow&)>& fn) const {
  std::vector<Arg> args;
  const std::string sql =
      "SELECT p.user_id, p.history_item_id, p.show_id, p.device_id, p.item_type = 'movie', "
      "CASE p.mode WHEN 'direct' THEN 0 WHEN 'remux' THEN 1 ELSE 2 END, p.played_ms, "
      "p.group_latest, p.started_at, p.stopped_at FROM plays p INDEXED BY plays_stats_idx WHERE " +
      scope_condition(s, args);
  // Every play in the scope passes through here (hundreds of thousands for
  // the server's cards): one record is refilled in place, its times read
  // straight from the row's text (the stored form by the position of its
  // fields), never copied.
  auto rows = TRY(self(this).db().query_context(ctx, sql, args));
  StatsScanRow r;
  // The reset matters because the record is reused: without it a row with NULL would keep the id
  // of the row before.
  auto optional_int = [&](int col, std::optional<int64_t>& out) {
    if (rows.row().type(col) == ColumnType::Null)
      out.reset();
    else
      out = rows.row().int64(col);
  };
  while (TRY(rows.next())) {
    const Row& row = rows.row();
    // These columns fill fields that cannot hold an absent value, so a NULL is reported instead of
    // being read as a number or time. Columns 0, 2, 3 and 9 may be NULL and are handled one by
    // one.
    for (int col : {1, 4, 5, 6, 7, 8})
      if (row.type(col) == ColumnType::Null)
        return fail(ErrorKind::Internal, fmt::format("stats scan: NULL in column {}", col));
    optional_int(0, r.user_id);
    r.history_item_id = row.int64(1);
    optional_int(2, r.show_id);
    optional_int(3, r.device_id);
    r.movie = row.int64(4) != 0;
    r.mode_class = row.int64(5);
    r.played_ms = row.int64(6);
    r.group_latest = row.int64(7);
    r.started_at = parse_time(row.text(8));
    if (row.type(9) == ColumnType::Null)
      r.stopped_at.reset();
    else
      r.stopped_at = parse_time(row.text(9));
    // fn gets a reference to the one shared record, which the next row overwrites; a callback must
    // copy what it wants to keep.
    TRY(fn(r));
  }
  return ok();
}

Status ActivityStatsQueries::conversion_rows(
    const Context& ctx, const StatsScope& s,
    const std::function<Status(const ConversionRow&)>& fn) const {
  std::vector<Arg> args;
  // SQLite refuses a statement whose INDEXED BY index cannot be used, and a partial index is
  // usable only when the WHERE clause implies its own condition. Keep the two fixed terms as
  // literals when editing this.
  const std::string sql =
      "SELECT p.reasons, p.quality, p.auto FROM plays p INDEXED BY plays_conversions_idx "
      "WHERE p.group_latest = 1 AND p.mode != 'direct' AND " +
      scope_condition(s, args);
  return each_row<ConversionRow>(ctx, self(this), sql, args, fn);
}

Result<StatShow> ActivityStatsQueries::stat_show(const Context& ctx, int64_t show_id) const {
  // Many history items can carry the same show_id, so the most recently updated snapshot supplies
  // the title and poster.
  return self(this).query_one<StatShow>(
      ctx,
      "SELECT show_title, poster_path FROM history_items WHERE show_id = ? "
      "ORDER BY updated_at DESC LIMIT 1",
      show_id);
}

Result<StatMovie> ActivityStatsQueries::stat_movie(const Context& ctx,
                                                   int64_t history_item_id) const {
  return self(this).query_one<StatMovie>(
      ctx, "SELECT movie_id, title, year, poster_path FROM history_items WHERE id = ?",
      history_item_id);
}

Result<StatDevice> ActivityStatsQueries::stat_device(const Context& ctx, int64_t device_id) const {
  // The left join keeps a device whose user row is missing; its owner is then nullopt rather than
  // the whole lookup ending in kNoRows.
  return self(this).query_one<StatDevice>(
      ctx,
      "SELECT d.name, d.platform, u.name FROM devices d LEFT JOIN users u ON u.id = d.user_id "
      "WHERE d.id = ?",
      device_id);
}

Result<std::string> ActivityStatsQueries::stat_user_name(const Context& ctx,
                                                         int64_t user_id) const {
  return self(this).query_one<std::string>(ctx, "SELECT name FROM users WHERE id = ?", user_id);
}

Result<std::string> ActivityStatsQueries::first_total_day(const Context& ctx) const {
  // MIN over an empty table still yields one row, holding NULL. The optional receives that NULL,
  // and it is turned into kNoRows below.
  auto day = TRY(self(this).query_one<std::optional<std::string>>(
      ctx, "SELECT MIN(local_day) FROM activity_daily"));
  if (!day) return fail(kNoRows);
  return *day;
}

Result<std::vector<SeriesCell>> ActivityStatsQueries::series_cells(const Context& ctx,
                                                                   const SeriesQuery& q) const {
  std::vector<Arg> args;
  std::string sql;
  // A start day of 2024-03-15 gives 2024-03 and 2024-03-01. Both strings live until the end of the
  // function because args keeps views of them.
  const std::string month_start = q.start_day.substr(0, 7);
  const std::string month_first = month_start + "-01";
  if (!q.reach) {
    std::string key = "item_type";
    if (q.split == SeriesSplit::Mode) key = "mode";
    if (q.split == SeriesSplit::User) key = "user_id";
    if (q.split == SeriesSplit::Network) key = "network";
    const std::string value = q.by_time ? "SUM(played_ms)" : "SUM(plays)";
    if (q.months) {
      // The cast lets a numeric user_id and the text columns share the one string key of
      // SeriesCell.
      sql = "SELECT local_month, CAST(" + key + " AS TEXT), " + value +
            " FROM activity_monthly WHERE local_month >= ?";
      args.emplace_back(month_start);
    } else {
      sql = "SELECT local_day, CAST(" + key + " AS TEXT), " + value +
            " FROM activity_daily WHERE local_day >= ?";
      args.emplace_back(q.start_day);
    }
    if (q.user_id != 0) {
      sql += " AND user_id = ?";
      args.emplace_back(q.user_id);
    }
  } else {
    std::string key = "p.item_type";
    if (q.split == SeriesSplit::Mode) key = "p.mode";
    // Plays without a user are gathered under the key 0, since the key field cannot hold NULL.
    if (q.split == SeriesSplit::User) key = "COALESCE(p.user_id, 0)";
    if (q.split == SeriesSplit::Network) key = "p.network";
    // Summing group_latest counts a resumed play once: three rows flagged 0, 0, 1 add 1 play,
    // while their played_ms are all added. Open plays are left out.
    sql = std::string("SELECT ") + (q.months ? "substr(p.local_day, 1, 7)" : "p.local_day") +
          ", CAST(" + key + " AS TEXT), " +
          (q.by_time ? "SUM(p.played_ms)" : "SUM(p.group_latest)") +
          " FROM plays p WHERE p.local_day >= ? AND p.stopped_at IS NOT NULL";
    // Monthly buckets start at the first of the month, so the first bucket covers the whole month,
    // as it does in the monthly totals.
    args.emplace_back(q.months ? month_first : q.start_day);
    add_reach(q.reach, sql, args);
    if (q.user_id != 0) {
      sql += " AND p.user_id = ?";
      args.emplace_back(q.user_id);
    }
  }
  // Only buckets with rows come back, and no order is promised; a caller that needs gaps filled or
  // sorted cells must do it.
  sql += " GROUP BY 1, 2";
  return all_rows<SeriesCell>(ctx, self(this), sql, args);
}

Result<std::vector<HeatCell>> ActivityStatsQueries::heat_cells(
    const Context& ctx, std::string_view since, bool by_time, int64_t user_id,
    const std::optional<HistoryReach>& reach) const {
  std::vector<Arg> args;
  // COUNT(*) counts every finished row, so each part of a resumed play lands in the hour of its
  // own row: parts flagged 0, 0, 1 count as 3 here but as 1 in series_cells.
  std::string sql = std::string("SELECT p.local_weekday, p.local_hour, ") +
                    (by_time ? "SUM(p.played_ms)" : "COUNT(*)") +
                    " FROM plays p WHERE p.started_at >= ? AND p.stopped_at IS NOT NULL";
  args.emplace_back(since);
  if (user_id != 0) {
    sql += " AND p.user_id = ?";
    args.emplace_back(user_id);
  }
  add_reach(reach, sql, args);
  sql += " GROUP BY 1, 2";
  return all_rows<HeatCell>(ctx, self(this), sql, args);
}

Result<std::vector<PersonTotals>> ActivityStatsQueries::person_totals(const Context& ctx) const {
  // Separate subqueries keep the figures independent. Joining both tables would multiply them:
  // with 2 monthly rows and 3 devices, each month would be summed three times. A person without
  // devices gets a NULL last sighting.
  return self(this).query_all<PersonTotals>(
      ctx,
      "SELECT u.id, u.name, u.is_admin, u.record_history, "
      "COALESCE((SELECT SUM(m.plays) FROM activity_monthly m WHERE m.user_id = u.id), 0), "
      "COALESCE((SELECT SUM(m.played_ms) FROM activity_monthly m WHERE m.user_id = u.id), 0), "
      "(SELECT COUNT(*) FROM devices d WHERE d.user_id = u.id), "
      "(SELECT MAX(d.last_seen_at) FROM devices d WHERE d.user_id = u.id) "
      "FROM users u ORDER BY u.name COLLATE NOCASE, u.id");
}

Result<PlaySums> ActivityStatsQueries::person_sums(const Context& ctx, int64_t user_id,
                                                   std::string_view since, bool finished_only,
                                                   const std::optional<HistoryReach>& reach) const {
  std::vector<Arg> args;
  // An aggregate without GROUP BY gives exactly one row even when nothing matches, and COALESCE
  // turns its NULL sums into 0, so a person without plays gets zeros.
  std::string sql =
      "SELECT COALESCE(SUM(p.group_latest), 0), COALESCE(SUM(p.played_ms), 0) FROM plays p "
      "WHERE p.user_id = ? AND p.started_at >= ?";
  args.emplace_back(user_id);
  args.emplace_back(since);
  if (finished_only) sql += " AND p.stopped_at IS NOT NULL";
  add_reach(reach, sql, args);
  auto rows = TRY(self(this).db().query_row_context(ctx, sql, args));
  return scan<PlaySums>(rows.row());
}

Result<std::vector<PersonDevice>> ActivityStatsQueries::person_devices(
    const Context& ctx, int64_t user_id, const std::optional<HistoryReach>& reach) const {
  std::vector<Arg> args;
  // This count sits in the select list, ahead of the outer WHERE, so the reach values must be
  // pushed before user_id. With a reach the order is its user_id, files_json, then the person's
  // id.
  std::string count =
      "SELECT COUNT(*) FROM plays p WHERE p.device_id = d.id AND p.group_latest = 1";
  add_reach(reach, count, args);
  const std::string sql =
      "SELECT d.id, d.name, d.product, d.platform, d.version, d.last_ip, d.first_seen_at, "
      "d.last_seen_at, (" +
      count + ") FROM devices d WHERE d.user_id = ? ORDER BY d.last_seen_at DESC, d.id DESC";
  args.emplace_back(user_id);
  return all_rows<PersonDevice>(ctx, self(this), sql, args);
}

Result<std::string> ActivityStatsQueries::first_play_at(const Context& ctx, int64_t user_id) const {
  // Two index seeks, one per value of group_latest, rather than a walk of
  // the person's plays.
  auto at = TRY(self(this).query_one<std::optional<std::string>>(
      ctx,
      "SELECT MIN(x) FROM (SELECT MIN(started_at) AS x FROM plays INDEXED BY plays_user_idx "
      "WHERE user_id = ? AND group_latest = 0 UNION ALL SELECT MIN(started_at) FROM plays "
      "INDEXED BY plays_user_idx WHERE user_id = ? AND group_latest = 1)",
      user_id, user_id));
  // The outer MIN skips a NULL from either half, so plays under just one flag value suffice; the
  // result is NULL only when both halves find nothing.
  return at.value_or("");
}

}  // namespace vc::db

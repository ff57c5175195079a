/*
 * Stores what each person has watched in watch_state, and in watch_guards which side, 'local' or
 * 'import', last decided an item and at which revision. A local change takes a number from
 * next_watch_revision, writes the state and claims the guard with that number; an import adds rows
 * with plain inserts that fail where one already exists. Each method is one statement, so a caller
 * that needs state and guard to agree runs both in one transaction. Season and show marks build
 * their SQL from shared helpers, so a mark and its claim select the same episodes.
 */
#include "db/watch_state_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// An SQL expression pasted into statements, not a value to bind: bound, it would be stored as this
// very text. It gives UTC to the millisecond in a fixed width, so comparing the strings compares
// the times.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The order is shared with WatchState and with replace_watch_state, which inserts through this
// list with nine placeholders. A new column needs another placeholder and argument there, and a
// place in the ws. list that list_show_watch_states spells out.
constexpr std::string_view kWatchStateColumns =
    "user_id, item_type, item_id, media_file_id, position_ms, duration_ms, completed, updated_at, "
    "hidden_at";

// An episode a season or show mark covers: aired by the cut-off date (an
// empty date has not aired) or with a present file. The mark and its guard
// claim use the one test, so they always cover the same episodes.
std::string markable(int cut_off_param) {
  // The text refers to the outer query's episodes row as e. The parameter number is passed in
  // because the cut-off is ?3 in a mark and ?4 in a claim. With a NULL cut-off the date comparison
  // is never true, so only episodes with a present file qualify. Dates are compared as text, so
  // the cut-off must have the same format as air_date.
  return fmt::format(
      "((e.air_date IS NOT NULL AND e.air_date <> '' AND e.air_date <= ?{}) OR EXISTS ("
      "SELECT 1 FROM episode_files ef JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND f.status = 'present'))",
      cut_off_param);
}

// Binds ?1 user, ?2 season or show id, ?3 cut-off. scope is a column name, which SQL cannot bind,
// so it is pasted in and must remain one of this file's literals. An existing row keeps its
// media_file_id, duration_ms and hidden_at; only completion, position and time change. SQLite also
// needs a WHERE in an INSERT ... SELECT with ON CONFLICT, since it could otherwise read ON as part
// of a join.
std::string mark_sql(std::string_view scope) {
  return fmt::format(
      "INSERT INTO watch_state (user_id, item_type, item_id, position_ms, completed) "
      "SELECT ?1, 'episode', e.id, 0, 1 FROM episodes e WHERE e.{} = ?2 AND {} "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET completed = 1, position_ms = 0, "
      "updated_at = {}",
      scope, markable(3), kNow);
}

// The numbering differs from mark_sql: ?1 user, ?2 revision, ?3 season or show id, and ?4 if extra
// needs a cut-off. extra follows ?3 directly, so it has to start with its own " AND ". All the
// claimed episodes share one revision, and an import's guard becomes local with its run cleared.
std::string claim_all_sql(std::string_view scope, std::string_view extra) {
  return fmt::format(
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) "
      "SELECT ?1, 'episode', e.id, 'local', ?2 FROM episodes e WHERE e.{} = ?3{} "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET owner = 'local', "
      "import_run = NULL, revision = excluded.revision, updated_at = {}",
      scope, extra, kNow);
}

}  // namespace

Result<WatchState> WatchStateQueries::get_watch_state(const Context& ctx, int64_t user_id,
                                                      std::string_view item_type,
                                                      int64_t item_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM watch_state WHERE user_id = ? AND item_type = ? AND item_id = ?",
                  kWatchStateColumns);
  return self(this).query_one<WatchState>(ctx, sql, user_id, item_type, item_id);
}

// Has no ORDER BY, so callers cannot count on any order.
Result<std::vector<WatchState>> WatchStateQueries::list_watch_states_by_type(
    const Context& ctx, int64_t user_id, std::string_view item_type) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM watch_state WHERE user_id = ? AND item_type = ?", kWatchStateColumns);
  return self(this).query_all<WatchState>(ctx, sql, user_id, item_type);
}

// SQLite does not reorder a CROSS JOIN, which is what keeps episodes as the outer loop. Episodes
// the person has no row for are absent from the result, not returned as unwatched.
Result<std::vector<WatchState>> WatchStateQueries::list_show_watch_states(const Context& ctx,
                                                                          int64_t user_id,
                                                                          int64_t show_id) const {
  // From the show's episodes to the person's rows, not through their whole history.
  return self(this).query_all<WatchState>(
      ctx,
      "SELECT ws.user_id, ws.item_type, ws.item_id, ws.media_file_id, ws.position_ms, "
      "ws.duration_ms, ws.completed, ws.updated_at, ws.hidden_at FROM episodes e "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE e.show_id = ?2",
      user_id, show_id);
}

// An id missing from the result is either unfinished or has no row at all. INDEXED BY makes the
// statement fail if that index does not exist, and SQLite numbers automatic indexes by the table's
// key constraints, so changing those keys can break this query.
Result<std::vector<int64_t>> WatchStateQueries::list_watched_episode_ids(
    const Context& ctx, int64_t user_id, std::span<const int64_t> episode_ids) const {
  // By the key (the table's primary key index), one seek an id: the
  // finished-by-time index would walk every episode the person finished.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT item_id FROM watch_state INDEXED BY sqlite_autoindex_watch_state_1 "
      "WHERE user_id = ? AND item_type = 'episode' AND completed = 1 AND item_id IN (/*IDS*/)",
      user_id, Ids(episode_ids));
}

// A guard can outlive its state, since removing a mark deletes only the watch_state row, so both
// tables are searched. UNION drops duplicates: a person with a state and a guard is listed once.
// The numbered parameters let both halves share the two bound values.
Result<std::vector<int64_t>> WatchStateQueries::list_item_watch_users(const Context& ctx,
                                                                      std::string_view item_type,
                                                                      int64_t item_id) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT user_id FROM watch_state WHERE item_type = ?1 AND item_id = ?2 "
      "UNION SELECT user_id FROM watch_guards WHERE item_type = ?1 AND item_id = ?2 ORDER BY 1",
      item_type, item_id);
}

Result<std::vector<int64_t>> WatchStateQueries::list_show_episode_ids(const Context& ctx,
                                                                      int64_t show_id) const {
  return self(this).query_all<int64_t>(ctx, "SELECT id FROM episodes WHERE show_id = ? ORDER BY id",
                                       show_id);
}

// Describes an episode by library, TMDB show id, season number and episode number instead of its
// row id. Two of the columns are called number, so their position decides which is the season's.
Result<GetEpisodeIdentityRow> WatchStateQueries::get_episode_identity(const Context& ctx,
                                                                      int64_t episode_id) const {
  return self(this).query_one<GetEpisodeIdentityRow>(
      ctx,
      "SELECT sh.library_id, sh.tmdb_id, se.number, e.number FROM episodes e "
      "JOIN seasons se ON se.id = e.season_id JOIN shows sh ON sh.id = e.show_id WHERE e.id = ?",
      episode_id);
}

Result<WatchGuard> WatchStateQueries::get_watch_guard(const Context& ctx, int64_t user_id,
                                                      std::string_view item_type,
                                                      int64_t item_id) const {
  return self(this).query_one<WatchGuard>(
      ctx,
      "SELECT user_id, item_type, item_id, owner, revision, import_run, updated_at "
      "FROM watch_guards WHERE user_id = ? AND item_type = ? AND item_id = ?",
      user_id, item_type, item_id);
}

// Overwrites whatever is stored, even with an earlier position: 90000 followed by 30000 leaves
// 30000. Clearing hidden_at makes new progress bring a hidden item back. RETURNING hands back the
// row as stored, including the time the database set, without a second read.
Result<WatchState> WatchStateQueries::upsert_watch_state(const Context& ctx,
                                                         const UpsertWatchStateParams& p) const {
  static const std::string sql = fmt::format(
      "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, position_ms, "
      "duration_ms, completed) VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET "
      "media_file_id = excluded.media_file_id, position_ms = excluded.position_ms, "
      "duration_ms = excluded.duration_ms, completed = excluded.completed, hidden_at = NULL, "
      "updated_at = {} RETURNING {}",
      kNow, kWatchStateColumns);
  return self(this).query_one<WatchState>(ctx, sql, p.user_id, p.item_type, p.item_id,
                                          p.media_file_id, p.position_ms, p.duration_ms,
                                          p.completed);
}

// Differs from upsert_watch_state in taking the time from the caller and returning no row. The
// stored time is not compared with the new one, so the caller decides whether an older entry may
// replace a newer one.
Status WatchStateQueries::upsert_watch_state_at(const Context& ctx, const UpsertWatchStateParams& p,
                                                std::string_view updated_at) const {
  return self(this).exec(
      ctx,
      "INSERT INTO watch_state (user_id, item_type, item_id, media_file_id, position_ms, "
      "duration_ms, completed, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET "
      "media_file_id = excluded.media_file_id, position_ms = excluded.position_ms, "
      "duration_ms = excluded.duration_ms, completed = excluded.completed, hidden_at = NULL, "
      "updated_at = excluded.updated_at",
      p.user_id, p.item_type, p.item_id, p.media_file_id, p.position_ms, p.duration_ms, p.completed,
      updated_at);
}

// Copies a complete row, with its own updated_at and hidden_at, so unlike the upserts it neither
// stamps a new time nor unhides the item.
Status WatchStateQueries::replace_watch_state(const Context& ctx, const WatchState& s) const {
  static const std::string sql = fmt::format(
      "INSERT INTO watch_state ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET "
      "media_file_id = excluded.media_file_id, position_ms = excluded.position_ms, "
      "duration_ms = excluded.duration_ms, completed = excluded.completed, "
      "updated_at = excluded.updated_at, hidden_at = excluded.hidden_at",
      kWatchStateColumns);
  // Bound in the order of kWatchStateColumns; two swapped integers would be stored without an
  // error.
  return self(this).exec(ctx, sql, s.user_id, s.item_type, s.item_id, s.media_file_id,
                         s.position_ms, s.duration_ms, s.completed, s.updated_at, s.hidden_at);
}

Status WatchStateQueries::delete_watch_state(const Context& ctx, int64_t user_id,
                                             std::string_view item_type, int64_t item_id) const {
  return self(this).exec(
      ctx, "DELETE FROM watch_state WHERE user_id = ? AND item_type = ? AND item_id = ?", user_id,
      item_type, item_id);
}

// Has no user filter: it removes the item's state for every person. The guards are left to
// delete_watch_guards_for_item.
Status WatchStateQueries::delete_watch_states_for_item(const Context& ctx,
                                                       std::string_view item_type,
                                                       int64_t item_id) const {
  return self(this).exec(ctx, "DELETE FROM watch_state WHERE item_type = ? AND item_id = ?",
                         item_type, item_id);
}

// Without a conflict clause, a person who already has a row for the item makes this fail, so an
// import cannot overwrite existing progress.
Status WatchStateQueries::insert_imported_watch(const Context& ctx, int64_t user_id,
                                                std::string_view item_type, int64_t item_id) const {
  return self(this).exec(
      ctx,
      "INSERT INTO watch_state (user_id, item_type, item_id, position_ms, completed) "
      "VALUES (?, ?, ?, 0, 1)",
      user_id, item_type, item_id);
}

// An absent cut_off is bound as NULL, which limits the mark to episodes with a present file.
// claim_marked_season_watch_guards has to get the same cut_off, or guards and marks would cover
// different episodes.
Status WatchStateQueries::mark_season_watched(const Context& ctx, int64_t user_id,
                                              int64_t season_id,
                                              std::optional<std::string_view> cut_off) const {
  static const std::string sql = mark_sql("season_id");
  return self(this).exec(ctx, sql, user_id, season_id, cut_off);
}

// Matches on the episode's own show_id, so one statement covers all the show's seasons. Its
// partner is claim_marked_show_watch_guards.
Status WatchStateQueries::mark_show_watched(const Context& ctx, int64_t user_id, int64_t show_id,
                                            std::optional<std::string_view> cut_off) const {
  static const std::string sql = mark_sql("show_id");
  return self(this).exec(ctx, sql, user_id, show_id, cut_off);
}

// Deletes the rows instead of clearing completed, so a half-watched episode loses its position as
// well. No cut-off applies, so the claim that goes with it is the unfiltered
// claim_season_watch_guards.
Status WatchStateQueries::unmark_season_watched(const Context& ctx, int64_t user_id,
                                                int64_t season_id) const {
  return self(this).exec(ctx,
                         "DELETE FROM watch_state WHERE user_id = ?1 AND item_type = 'episode' "
                         "AND item_id IN (SELECT id FROM episodes WHERE season_id = ?2)",
                         user_id, season_id);
}

// Goes with claim_show_watch_guards for the same reason.
Status WatchStateQueries::unmark_show_watched(const Context& ctx, int64_t user_id,
                                              int64_t show_id) const {
  return self(this).exec(ctx,
                         "DELETE FROM watch_state WHERE user_id = ?1 AND item_type = 'episode' "
                         "AND item_id IN (SELECT id FROM episodes WHERE show_id = ?2)",
                         user_id, show_id);
}

// Raises and reads the counter in one statement, so two callers cannot get the same number: with
// last at 41, this call returns 42 and the next 43. One number can serve a whole batch of claims.
// The row with singleton = 1 must already exist, since the update does not create it.
Result<int64_t> WatchStateQueries::next_watch_revision(const Context& ctx) const {
  return self(this).query_one<int64_t>(
      ctx, "UPDATE watch_revision SET last = last + 1 WHERE singleton = 1 RETURNING last");
}

// Takes the guard over whoever owned it and clears import_run, so the row no longer points at an
// import. The new revision is stored without being compared with the old one, so callers pass a
// fresh number from next_watch_revision.
Status WatchStateQueries::claim_watch_guard(const Context& ctx, int64_t user_id,
                                            std::string_view item_type, int64_t item_id,
                                            int64_t revision) const {
  static const std::string sql = fmt::format(
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision) "
      "VALUES (?, ?, ?, 'local', ?) ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET "
      "owner = 'local', import_run = NULL, revision = excluded.revision, updated_at = {}",
      kNow);
  return self(this).exec(ctx, sql, user_id, item_type, item_id, revision);
}

// Takes the caller's time, as upsert_watch_state_at does, so that state and guard can carry the
// same one.
Status WatchStateQueries::claim_watch_guard_at(const Context& ctx, int64_t user_id,
                                               std::string_view item_type, int64_t item_id,
                                               int64_t revision,
                                               std::string_view updated_at) const {
  return self(this).exec(
      ctx,
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, updated_at) "
      "VALUES (?, ?, ?, 'local', ?, ?) ON CONFLICT (user_id, item_type, item_id) DO UPDATE SET "
      "owner = 'local', import_run = NULL, revision = excluded.revision, "
      "updated_at = excluded.updated_at",
      user_id, item_type, item_id, revision, updated_at);
}

// Claims every episode of the season, including unaired ones and those without a file or a
// watch_state row, because removing a mark is not filtered either.
Status WatchStateQueries::claim_season_watch_guards(const Context& ctx, int64_t user_id,
                                                    int64_t revision, int64_t season_id) const {
  static const std::string sql = claim_all_sql("season_id", "");
  // The revision comes before the season id, following ?2 and ?3 in claim_all_sql.
  return self(this).exec(ctx, sql, user_id, revision, season_id);
}

Status WatchStateQueries::claim_show_watch_guards(const Context& ctx, int64_t user_id,
                                                  int64_t revision, int64_t show_id) const {
  static const std::string sql = claim_all_sql("show_id", "");
  return self(this).exec(ctx, sql, user_id, revision, show_id);
}

Status WatchStateQueries::claim_marked_season_watch_guards(
    const Context& ctx, int64_t user_id, int64_t revision, int64_t season_id,
    std::optional<std::string_view> cut_off) const {
  // The cut-off is ?4 here because the revision takes up ?2; the test itself is the one
  // mark_season_watched uses.
  static const std::string sql = claim_all_sql("season_id", " AND " + markable(4));
  return self(this).exec(ctx, sql, user_id, revision, season_id, cut_off);
}

Status WatchStateQueries::claim_marked_show_watch_guards(
    const Context& ctx, int64_t user_id, int64_t revision, int64_t show_id,
    std::optional<std::string_view> cut_off) const {
  static const std::string sql = claim_all_sql("show_id", " AND " + markable(4));
  // The order is user, revision, show, cut-off, while mark_show_watched binds user, show, cut-off.
  return self(this).exec(ctx, sql, user_id, revision, show_id, cut_off);
}

// A plain insert, so it fails when the item already has a guard for this person and cannot take
// over a local claim. import_run records which run added the row, and the local claims reset it to
// NULL.
Status WatchStateQueries::insert_import_watch_guard(const Context& ctx, int64_t user_id,
                                                    std::string_view item_type, int64_t item_id,
                                                    int64_t revision, int64_t import_run) const {
  return self(this).exec(
      ctx,
      "INSERT INTO watch_guards (user_id, item_type, item_id, owner, revision, import_run) "
      "VALUES (?, ?, ?, 'import', ?, ?)",
      user_id, item_type, item_id, revision, import_run);
}

// Covers every person's guard for the item, whether local or imported.
Status WatchStateQueries::delete_watch_guards_for_item(const Context& ctx,
                                                       std::string_view item_type,
                                                       int64_t item_id) const {
  return self(this).exec(ctx, "DELETE FROM watch_guards WHERE item_type = ? AND item_id = ?",
                         item_type, item_id);
}

// Finds everyone whose state for the item was recorded from one particular file. A row with a NULL
// media_file_id never equals the argument and is left out.
Result<std::vector<WatchState>> WatchStateQueries::list_watch_states_from_file(
    const Context& ctx, std::string_view item_type, int64_t item_id, int64_t media_file_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM watch_state WHERE item_type = ? AND item_id = ? AND media_file_id = ? "
      "ORDER BY user_id",
      kWatchStateColumns);
  return self(this).query_all<WatchState>(ctx, sql, item_type, item_id, media_file_id);
}

// Deletes one person's guard whatever its owner or revision; the statement checks neither, so that
// decision is made before the call. The watch_state row stays.
Status WatchStateQueries::delete_followed_watch_guard(const Context& ctx, int64_t user_id,
                                                      std::string_view item_type,
                                                      int64_t item_id) const {
  return self(this).exec(
      ctx, "DELETE FROM watch_guards WHERE user_id = ? AND item_type = ? AND item_id = ?", user_id,
      item_type, item_id);
}

}  // namespace vc::db

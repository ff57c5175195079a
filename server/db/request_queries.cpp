/*
 * Writes and reads title requests and problem reports, and looks up by TMDB id what the libraries
 * really hold. Each method is one SQL statement, run through self(this) with its values bound in
 * placeholder order, and the result columns fill the row struct in the order its fields are
 * declared. Reads for display join the user's name on as the last column, while creating returns
 * the bare new row. The library look-ups count a title as held only when a file with status
 * 'present' stands behind it. Nothing here checks whether a status change is allowed.
 */
#include "db/request_queries.h"

#include "db/queries.h"

namespace vc::db {
namespace {

constexpr std::string_view kRequestColumns =
    "r.id, r.user_id, r.media_type, r.tmdb_id, r.title, r.year, r.poster_path, r.seasons, "
    "r.status, r.note, r.integration_id, r.decided_by, r.decided_at, r.created_at, r.updated_at";
constexpr std::string_view kProblemColumns =
    "p.id, p.user_id, p.item_type, p.item_id, p.media_file_id, p.kind, p.note, p.details, "
    "p.status, p.resolved_by, p.resolved_at, p.created_at";
// The same columns unqualified, for RETURNING.
constexpr std::string_view kRequestReturning =
    "id, user_id, media_type, tmdb_id, title, year, poster_path, seasons, status, note, "
    "integration_id, decided_by, decided_at, created_at, updated_at";
// Has to stay in step with kProblemColumns and the fields of Problem; RETURNING has no table
// alias, hence the second list.
constexpr std::string_view kProblemReturning =
    "id, user_id, item_type, item_id, media_file_id, kind, note, details, status, resolved_by, "
    "resolved_at, created_at";
// UTC text with milliseconds, such as 2026-01-01T00:00:00.000Z. The fixed width makes plain text
// order the same as time order, which the ORDER BY clauses on such columns rely on.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// A request with its asker's name; a request whose asker is gone is none.
// From the requests outwards, so their indexes choose the rows.
std::string request_rows(std::string_view where_and_order) {
  return "SELECT " + std::string(kRequestColumns) +
         ", u.name FROM requests r CROSS JOIN users u ON u.id = r.user_id " +
         std::string(where_and_order);
}

}  // namespace

Result<Request> RequestQueries::create_request(const Context& ctx, const NewRequest& p) const {
  // Built on the first call and reused afterwards; initialising a local static is thread-safe in
  // C++. The other composed statements do the same.
  static const std::string sql =
      "INSERT INTO requests (user_id, media_type, tmdb_id, title, year, poster_path, "
      "seasons, status) VALUES (?, ?, ?, ?, ?, ?, ?, 'pending') RETURNING " +
      std::string(kRequestReturning);
  // Seven values for seven placeholders; the status is fixed in the SQL, so a caller cannot create
  // a request in another state.
  return self(this).query_one<Request>(ctx, sql, p.user_id, p.media_type, p.tmdb_id, p.title,
                                       p.year, p.poster_path, p.seasons);
}

Result<RequestRow> RequestQueries::get_request(const Context& ctx, int64_t id) const {
  static const std::string sql = request_rows("WHERE r.id = ?");
  return self(this).query_one<RequestRow>(ctx, sql, id);
}

Result<std::vector<RequestRow>> RequestQueries::list_open_requests(const Context& ctx) const {
  // A failed request stays open beside the pending and approved ones; declined, available and
  // cancelled ones drop out. The id settles the order of requests created in the same millisecond.
  static const std::string sql = request_rows(
      "WHERE r.status IN ('pending', 'approved', 'failed') ORDER BY r.created_at, r.id");
  return self(this).query_all<RequestRow>(ctx, sql);
}

Result<std::vector<RequestRow>> RequestQueries::list_requests_for_media(const Context& ctx,
                                                                        std::string_view media_type,
                                                                        int64_t tmdb_id) const {
  static const std::string sql = request_rows(
      "WHERE r.media_type = ? AND r.tmdb_id = ? AND r.status <> 'cancelled' "
      "ORDER BY r.created_at DESC, r.id DESC");
  return self(this).query_all<RequestRow>(ctx, sql, media_type, tmdb_id);
}

Result<std::vector<RequestRow>> RequestQueries::list_user_requests(const Context& ctx,
                                                                   int64_t user_id,
                                                                   int64_t limit) const {
  // Cancelled requests are filtered out before LIMIT applies, so they use up none of it. In SQLite
  // a negative limit means no limit, and 0 gives no rows.
  static const std::string sql = request_rows(
      "WHERE r.user_id = ? AND r.status <> 'cancelled' "
      "ORDER BY r.created_at DESC, r.id DESC LIMIT ?");
  return self(this).query_all<RequestRow>(ctx, sql, user_id, limit);
}

Result<int64_t> RequestQueries::count_pending_requests(const Context& ctx) const {
  // Counts the pending status alone, so it can be smaller than the list from list_open_requests,
  // which also holds approved and failed ones.
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT count(*) FROM requests WHERE status = 'pending'");
}

Status RequestQueries::set_request_status(const Context& ctx, std::string_view status,
                                          const std::optional<std::string>& note,
                                          std::optional<int64_t> integration_id, int64_t id) const {
  // The note is overwritten even with null, but coalesce keeps the stored integration when none is
  // given: with 3 stored, passing nothing leaves 3 and passing 5 makes it 5. This call therefore
  // cannot clear an integration.
  static const std::string sql =
      "UPDATE requests SET status = ?, note = ?, integration_id = coalesce(?, integration_id), "
      "updated_at = " +
      std::string(kNow) + " WHERE id = ?";
  return self(this).exec(ctx, sql, status, note, integration_id, id);
}

Status RequestQueries::decide_request(const Context& ctx, int64_t decided_by, int64_t id) const {
  // SQLite keeps 'now' fixed within one step of a statement, so decided_at and updated_at get the
  // same instant. The status is untouched and needs its own call.
  static const std::string sql =
      "UPDATE requests SET decided_by = ?, decided_at = " + std::string(kNow) +
      ", updated_at = " + std::string(kNow) + " WHERE id = ?";
  return self(this).exec(ctx, sql, decided_by, id);
}

Status RequestQueries::set_request_seasons(const Context& ctx, std::string_view seasons,
                                           int64_t id) const {
  // Replaces the whole list; a caller adding a season has to pass the old ones too.
  static const std::string sql =
      "UPDATE requests SET seasons = ?, updated_at = " + std::string(kNow) + " WHERE id = ?";
  return self(this).exec(ctx, sql, seasons, id);
}

Result<Problem> RequestQueries::create_problem(const Context& ctx, const NewProblem& p) const {
  // The id, status and creation time are not in the insert; the table fills them in, and RETURNING
  // brings them back without a second query.
  static const std::string sql =
      "INSERT INTO problems (user_id, item_type, item_id, media_file_id, kind, note, "
      "details) VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING " +
      std::string(kProblemReturning);
  return self(this).query_one<Problem>(ctx, sql, p.user_id, p.item_type, p.item_id, p.media_file_id,
                                       p.kind, p.note, p.details);
}

Result<std::vector<ProblemRow>> RequestQueries::list_open_problems(const Context& ctx) const {
  // The join starts from problems, as CROSS JOIN keeps SQLite from reordering the tables, and
  // drops a report whose user no longer exists.
  static const std::string sql = "SELECT " + std::string(kProblemColumns) +
                                 ", u.name FROM problems p CROSS JOIN users u ON u.id = p.user_id "
                                 "WHERE p.status = 'open' ORDER BY p.created_at, p.id";
  return self(this).query_all<ProblemRow>(ctx, sql);
}

Result<int64_t> RequestQueries::count_open_problems(const Context& ctx) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM problems WHERE status = 'open'");
}

Result<int64_t> RequestQueries::resolve_problem(const Context& ctx,
                                                std::optional<int64_t> resolved_by,
                                                int64_t id) const {
  // The test for 'open' lets the first resolver win: a second call changes no row, returns 0 and
  // leaves the stored resolver and time alone. An absent resolved_by is stored as null.
  static const std::string sql =
      "UPDATE problems SET status = 'resolved', resolved_by = ?, "
      "resolved_at = " +
      std::string(kNow) + " WHERE id = ? AND status = 'open'";
  // Uses exec_rows, not exec, because the caller needs the number of rows changed.
  return self(this).exec_rows(ctx, sql, resolved_by, id);
}

Result<LibraryTitle> RequestQueries::get_library_movie_by_tmdb(const Context& ctx,
                                                               int64_t tmdb_id) const {
  // INDEXED BY makes SQLite refuse the statement if movies_tmdb_idx is gone or cannot be used, so
  // renaming that index means changing this text. If movies 4 and 9 share the TMDB id and 4 has
  // just missing files, the answer is 9.
  return self(this).query_one<LibraryTitle>(
      ctx,
      "SELECT m.id, m.library_id FROM movies m INDEXED BY movies_tmdb_idx WHERE m.tmdb_id = ? "
      "AND EXISTS (SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present') "
      "ORDER BY m.id LIMIT 1",
      tmdb_id);
}

Result<LibraryTitle> RequestQueries::get_library_show_by_tmdb(const Context& ctx,
                                                              int64_t tmdb_id) const {
  // A show has no files of its own, so the check goes from its episodes through episode_files to
  // the files. One present file on any episode is enough.
  return self(this).query_one<LibraryTitle>(
      ctx,
      "SELECT s.id, s.library_id FROM shows s INDEXED BY shows_tmdb_idx WHERE s.tmdb_id = ? "
      "AND EXISTS (SELECT 1 FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.show_id = s.id AND f.status = 'present') ORDER BY s.id LIMIT 1",
      tmdb_id);
}

Result<std::vector<TitleCopy>> RequestQueries::list_library_movie_copies_by_tmdb(
    const Context& ctx, std::span<const int64_t> tmdb_ids) const {
  return self(this).query_all<TitleCopy>(
      ctx,
      "SELECT m.id, m.tmdb_id FROM movies m INDEXED BY movies_tmdb_idx WHERE m.tmdb_id IN "
      "(/*IDS*/) "
      "AND EXISTS (SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present') "
      "ORDER BY m.id",
      Ids(tmdb_ids));
}

// Unlike get_library_show_by_tmdb this has no LIMIT, so a show held in two libraries gives two
// rows with the same tmdb_id.
Result<std::vector<TitleCopy>> RequestQueries::list_library_show_copies_by_tmdb(
    const Context& ctx, std::span<const int64_t> tmdb_ids) const {
  // Shows, episodes, links, files in the written order.
  return self(this).query_all<TitleCopy>(
      ctx,
      "SELECT s.id, s.tmdb_id FROM shows s INDEXED BY shows_tmdb_idx WHERE s.tmdb_id IN (/*IDS*/) "
      "AND EXISTS (SELECT 1 FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.show_id = s.id AND f.status = 'present') ORDER BY s.id",
      Ids(tmdb_ids));
}

// Counts files, not movies: a copy with two present files and another with one give 3. With no
// match count(*) still yields a row, so the result is 0 and not kNoRows.
Result<int64_t> RequestQueries::count_present_movie_files_by_tmdb(const Context& ctx,
                                                                  int64_t tmdb_id) const {
  // Movies then files, in the written order.
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT count(*) FROM movies m INDEXED BY movies_tmdb_idx "
                                       "CROSS JOIN media_files f ON f.movie_id = m.id "
                                       "WHERE m.tmdb_id = ? AND f.status = 'present'",
                                       tmdb_id);
}

// The two counts are independent: an episode with a present file but no air date adds to the
// available ones and not to the aired ones. The rows come in no set order, and an unknown TMDB id
// gives an empty list.
Result<std::vector<SeasonAvailability>> RequestQueries::list_season_availability_by_tmdb(
    const Context& ctx, std::optional<std::string_view> date, int64_t tmdb_id) const {
  // The numbered placeholders let the date be bound once and used twice, so date must stay the
  // first argument and tmdb_id the second. Dates are compared as text, which works for
  // year-month-day: an episode of 2026-03-01 counts when asked about that day, but not the day
  // before.
  return self(this).query_all<SeasonAvailability>(
      ctx,
      "SELECT se.number, se.episode_count, "
      "(SELECT count(*) FROM episodes e WHERE e.season_id = se.id AND e.file_named = 0 "
      "AND EXISTS (SELECT 1 FROM episode_files ef CROSS JOIN media_files f "
      "ON f.id = ef.media_file_id WHERE ef.episode_id = e.id AND f.status = 'present')), "
      "(SELECT count(*) FROM episodes e WHERE e.season_id = se.id AND e.air_date IS NOT NULL "
      "AND ?1 IS NOT NULL AND e.air_date <= ?1) "
      "FROM shows s INDEXED BY shows_tmdb_idx CROSS JOIN seasons se ON se.show_id = s.id "
      "WHERE s.tmdb_id = ?2",
      date, tmdb_id);
}

}  // namespace vc::db

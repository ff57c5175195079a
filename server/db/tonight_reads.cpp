/*
 * Keeps the state of each user's "tonight" suggestions: one ai_tonight row per user, with the
 * ranked picks and asks in tables of their own. answer_tonight creates the row; clear_tonight,
 * set_tonight_picked and set_tonight_failed only update it, so for a user who has none they change
 * nothing and still succeed. Picks and asks have no update: a new set is written by deleting the
 * user's rows and inserting again. list_finished_titles reads the watch state instead and gives
 * the titles a user has completed.
 */
#include "db/tonight_reads.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {

Result<AiTonight> get_tonight(const QueryCore& q, const Context& ctx, int64_t user_id) {
  // The columns are named one by one, so a column added to the table does not shift the fields.
  return q.query_one<AiTonight>(
      ctx,
      "SELECT user_id, answered, list_id, day, evening, picked_at, shortlist, finished, "
      "tried_day, failure, retry_tries, retry_after FROM ai_tonight WHERE user_id = ?",
      user_id);
}

Result<MediaList> get_tonight_list(const QueryCore& q, const Context& ctx, int64_t user_id) {
  // If a user owns several such lists, the one with the lowest id is taken each time.
  return q.query_one<MediaList>(
      ctx,
      "SELECT id, owner_id, created_by, screen, name, source_kind, params, media_type, "
      "entry_limit, source_url, fetched_at, next_fetch_at, error, error_at, failures, wanted_at, "
      "created_at, updated_at, remove_watched FROM media_lists "
      "WHERE owner_id = ? AND source_kind = 'tonight' ORDER BY id LIMIT 1",
      user_id);
}

Status answer_tonight(const QueryCore& q, const Context& ctx, int64_t user_id,
                      std::optional<int64_t> list_id) {
  // For an existing row only these two columns change; day, picks state and retry state stay. An
  // empty list_id records an answer without a list and also removes an earlier one.
  return q.exec(ctx,
                "INSERT INTO ai_tonight (user_id, answered, list_id) VALUES (?, 1, ?) "
                "ON CONFLICT (user_id) DO UPDATE SET answered = 1, list_id = excluded.list_id",
                user_id, list_id);
}

Status clear_tonight(const QueryCore& q, const Context& ctx, int64_t user_id) {
  // Leaves answered as it is, so the user's answer outlasts the reset. The picks and asks are not
  // touched here and have their own deletes.
  return q.exec(ctx,
                "UPDATE ai_tonight SET list_id = NULL, day = '', evening = 0, picked_at = NULL, "
                "shortlist = 0, finished = 0, tried_day = '', failure = NULL, retry_tries = 0, "
                "retry_after = NULL WHERE user_id = ?",
                user_id);
}

Status set_tonight_picked(const QueryCore& q, const Context& ctx, int64_t user_id,
                          const TonightPicked& p) {
  // Numbered parameters let ?1 fill both day and tried_day from one argument. A success also wipes
  // the failure and the retry count, so a later failure does not go on from old tries. The evening
  // flag is stored as 0 or 1.
  return q.exec(ctx,
                "UPDATE ai_tonight SET day = ?1, evening = ?2, picked_at = ?3, shortlist = ?4, "
                "finished = ?5, tried_day = ?1, failure = NULL, retry_tries = 0, "
                "retry_after = NULL WHERE user_id = ?6",
                p.day, int64_t{p.evening ? 1 : 0}, p.picked_at, p.shortlist, p.finished, user_id);
}

// With 2 tries stored for a day, another failure of that day with a retry time gives 3, and a
// failure of a different day gives 1. Without a retry time the count goes to 0 whatever the day.
// The last successful day and picked_at are kept.
Status set_tonight_failed(const QueryCore& q, const Context& ctx, int64_t user_id,
                          std::string_view tried_day, std::optional<std::string> failure,
                          std::optional<std::string> retry_after) {
  // The counts read the row as it was: another failure of the same day
  // adds one, the first of a day is one.
  return q.exec(ctx,
                "UPDATE ai_tonight SET retry_tries = CASE WHEN ?4 IS NULL THEN 0 "
                "WHEN tried_day = ?1 THEN retry_tries + 1 ELSE 1 END, retry_after = ?4, "
                "tried_day = ?1, failure = ?2 WHERE user_id = ?3",
                tried_day, failure, user_id, retry_after);
}

Status delete_tonight_picks(const QueryCore& q, const Context& ctx, int64_t user_id) {
  return q.exec(ctx, "DELETE FROM ai_tonight_picks WHERE user_id = ?", user_id);
}

Status insert_tonight_pick(const QueryCore& q, const Context& ctx, const AiTonightPick& p) {
  // Has no conflict clause, so a row that breaks a constraint of the table comes back as an error
  // instead of replacing the old one.
  return q.exec(ctx,
                "INSERT INTO ai_tonight_picks (user_id, rank, media_type, tmdb_id, reason) "
                "VALUES (?, ?, ?, ?, ?)",
                p.user_id, p.rank, p.media_type, p.tmdb_id, p.reason);
}

Result<std::vector<AiTonightPick>> list_tonight_picks(const QueryCore& q, const Context& ctx,
                                                      int64_t user_id) {
  return q.query_all<AiTonightPick>(
      ctx,
      "SELECT user_id, rank, media_type, tmdb_id, reason FROM ai_tonight_picks "
      "WHERE user_id = ? ORDER BY rank",
      user_id);
}

Status delete_tonight_asks(const QueryCore& q, const Context& ctx, int64_t user_id) {
  return q.exec(ctx, "DELETE FROM ai_tonight_asks WHERE user_id = ?", user_id);
}

Status insert_tonight_ask(const QueryCore& q, const Context& ctx, const AiTonightAsk& a) {
  // Stores title, year, overview and poster along with the id, which a pick does not, so the asks
  // can be listed without looking the titles up.
  return q.exec(ctx,
                "INSERT INTO ai_tonight_asks (user_id, rank, media_type, tmdb_id, title, year, "
                "overview, poster_path, reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                a.user_id, a.rank, a.media_type, a.tmdb_id, a.title, a.year, a.overview,
                a.poster_path, a.reason);
}

Result<std::vector<AiTonightAsk>> list_tonight_asks(const QueryCore& q, const Context& ctx,
                                                    int64_t user_id) {
  return q.query_all<AiTonightAsk>(
      ctx,
      "SELECT user_id, rank, media_type, tmdb_id, title, year, overview, poster_path, reason "
      "FROM ai_tonight_asks WHERE user_id = ? ORDER BY rank",
      user_id);
}

// A show counts as soon as one of its episodes is completed, not only when all are.
Result<std::vector<ListFinishedTitlesRow>> list_finished_titles(const QueryCore& q,
                                                                const Context& ctx, int64_t user_id,
                                                                int64_t limit) {
  // Each show appears once, dated by its latest completed episode. Sorting and limit apply to both
  // halves together: with a movie finished at time 3 and a show's episodes at 1 and 5, a limit of
  // 1 gives the show. ORDER BY 3 means the third column, the time. The join leaves out watch rows
  // whose episode no longer exists; movies are not checked that way.
  return q.query_all<ListFinishedTitlesRow>(
      ctx,
      "SELECT 'movie', item_id, updated_at FROM watch_state "
      "WHERE user_id = ?1 AND item_type = 'movie' AND completed = 1 "
      "UNION ALL "
      "SELECT 'show', e.show_id, max(w.updated_at) FROM watch_state w "
      "JOIN episodes e ON e.id = w.item_id "
      "WHERE w.user_id = ?1 AND w.item_type = 'episode' AND w.completed = 1 GROUP BY e.show_id "
      "ORDER BY 3 DESC LIMIT ?2",
      user_id, limit);
}

}  // namespace vc::db

/*
 * Runs one SQL statement per method over watch states, episodes and files, and keeps no state
 * between calls apart from SQL text built once. Card removal is stored in two places: hidden_at on
 * a state row, which both card lists filter on, and a per-show row in continue_hidden_shows for an
 * episode that has no progress to mark. CROSS JOIN is used for its SQLite meaning, which is to fix
 * the join order as written, so reordering those tables changes the cost of a query. Numbered
 * placeholders follow the order of the arguments after the SQL, and viewer_visible is given the
 * number of the viewer's placeholder.
 */
#include "db/continue_watching_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/next_up_reads.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// The episode (alias e) has a present file.
// Driven from the episode's file links, each file then by its key: left to
// the planner without statistics, the probe starts from every present file
// of the server (seconds for one person's counts on a large catalogue).
constexpr std::string_view kHasPresentFile =
    "EXISTS (SELECT 1 FROM episode_files ef CROSS JOIN media_files f ON f.id = ef.media_file_id "
    "WHERE ef.episode_id = e.id AND f.status = 'present')";

}  // namespace

Result<int64_t> ContinueWatchingQueries::hide_from_continue_watching(
    const Context& ctx, std::optional<std::string_view> hidden_at, int64_t user_id,
    std::string_view item_type, int64_t item_id) const {
  // The plain placeholders bind in order of appearance, so hidden_at comes first here although the
  // WHERE clause starts with the user. The IS NULL test keeps the time of the first removal when
  // the same card is removed twice.
  return self(this).exec_rows(
      ctx,
      "UPDATE watch_state SET hidden_at = ? WHERE user_id = ? AND item_type = ? AND item_id = ? "
      "AND hidden_at IS NULL",
      hidden_at, user_id, item_type, item_id);
}

// Lifts only the mark on the state row. Position and completion stay as they were, so a partly
// watched title returns to the list at the place its old updated_at gives it. The count is 0 when
// the row is missing or was not hidden.
Result<int64_t> ContinueWatchingQueries::unhide_from_continue_watching(const Context& ctx,
                                                                       int64_t user_id,
                                                                       std::string_view item_type,
                                                                       int64_t item_id) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE watch_state SET hidden_at = NULL WHERE user_id = ? AND item_type = ? "
      "AND item_id = ? AND hidden_at IS NOT NULL",
      user_id, item_type, item_id);
}

// Checks and inserts in a single statement, so the conditions and the write see the same data.
// With S1E3 finished, an untouched S1E4 or S2E1 records the show. S1E2 does so only if S1E1 is
// finished too, and a special never does. The row names the show, not the episode, so the place of
// the card within the show is not kept.
Result<int64_t> ContinueWatchingQueries::hide_show_from_continue_watching(
    const Context& ctx, int64_t user_id, std::string_view hidden_at, int64_t episode_id) const {
  // A started or finished episode has a state row whose own mark hides it.
  return self(this).exec_rows(
      ctx,
      "INSERT INTO continue_hidden_shows (user_id, show_id, hidden_at) "
      "SELECT ?1, e.show_id, ?2 FROM episodes e JOIN seasons se ON se.id = e.season_id "
      "WHERE e.id = ?3 AND se.number > 0 "
      "AND NOT EXISTS (SELECT 1 FROM watch_state ws WHERE ws.user_id = ?1 "
      "AND ws.item_type = 'episode' AND ws.item_id = e.id "
      "AND (ws.position_ms > 0 OR ws.completed = 1)) "
      "AND EXISTS (SELECT 1 FROM episodes pe CROSS JOIN seasons ps ON ps.id = pe.season_id "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = pe.id WHERE pe.show_id = e.show_id AND ps.number > 0 "
      "AND ws.completed = 1 "
      "AND (ps.number < se.number OR (ps.number = se.number AND pe.number < e.number))) "
      "ON CONFLICT (user_id, show_id) DO NOTHING",
      user_id, hidden_at, episode_id);
}

Result<int64_t> ContinueWatchingQueries::unhide_show_from_continue_watching(
    const Context& ctx, int64_t user_id, int64_t episode_id) const {
  // No condition of the hiding statement is repeated here: any episode of the show, even a special
  // or a finished one, lifts the removal. For an unknown episode id the subquery gives NULL, which
  // equals nothing, so no row is deleted.
  return self(this).exec_rows(ctx,
                              "DELETE FROM continue_hidden_shows WHERE user_id = ?1 "
                              "AND show_id = (SELECT show_id FROM episodes WHERE id = ?2)",
                              user_id, episode_id);
}

Status ContinueWatchingQueries::clear_hidden_shows_for_episodes(
    const Context& ctx, int64_t user_id, std::span<const int64_t> episode_ids) const {
  // Several episodes of one show lead to the same single row, so passing a whole season is fine.
  // Shows of the person outside the list keep their removal.
  return self(this).exec(ctx,
                         "DELETE FROM continue_hidden_shows WHERE user_id = ? "
                         "AND show_id IN (SELECT show_id FROM episodes WHERE id IN (/*IDS*/))",
                         user_id, Ids(episode_ids));
}

Result<std::vector<WatchState>> ContinueWatchingQueries::list_continue_watching(
    const Context& ctx, int64_t user_id, int64_t limit) const {
  // INDEXED BY makes the statement fail to prepare if that index is dropped or renamed, rather
  // than fall back to a slower plan. Files and titles are not looked at, so a row whose file is
  // gone is still returned here.
  return self(this).query_all<WatchState>(
      ctx,
      "SELECT user_id, item_type, item_id, media_file_id, position_ms, duration_ms, completed, "
      "updated_at, hidden_at FROM watch_state INDEXED BY watch_state_user_updated_idx "
      "WHERE user_id = ? AND completed = 0 AND position_ms > 0 AND hidden_at IS NULL "
      "ORDER BY updated_at DESC LIMIT ?",
      user_id, limit);
}

Result<std::vector<ListContinueWatchingItemsRow>>
ContinueWatchingQueries::list_continue_watching_items(const Context& ctx, int64_t user_id,
                                                      int64_t viewer, int64_t limit) const {
  // Movie and episode ids can coincide, so the item type is tested inside each LEFT JOIN: a state
  // row for episode 7 must not pick up movie 7. The WHERE clause then drops rows where neither
  // kind was found. The inner join on the file also drops rows without a media_file_id. All
  // filters apply before LIMIT, so cards left out take no places. The select list follows the
  // field order of the row struct, since names such as title repeat.
  return self(this).query_all<ListContinueWatchingItemsRow>(
      ctx,
      "SELECT ws.item_type, ws.item_id, ws.media_file_id, ws.position_ms, ws.duration_ms, "
      "ws.updated_at, m.title, m.year, m.poster_path, m.backdrop_path, m.content_rating, "
      "m.overview, m.tmdb_id, e.number, e.title, e.still_path, e.overview, se.number, sh.id, "
      "sh.title, sh.poster_path, sh.backdrop_path, sh.content_rating, sh.tmdb_id "
      "FROM watch_state ws INDEXED BY watch_state_partway_idx "
      "CROSS JOIN media_files f ON f.id = ws.media_file_id AND f.status = 'present' "
      "LEFT JOIN movies m ON ws.item_type = 'movie' AND m.id = ws.item_id "
      "LEFT JOIN episodes e ON ws.item_type = 'episode' AND e.id = ws.item_id "
      "LEFT JOIN seasons se ON se.id = e.season_id "
      "LEFT JOIN shows sh ON sh.id = e.show_id "
      "WHERE ws.user_id = ?1 AND ws.completed = 0 AND ws.position_ms > 0 "
      "AND ws.hidden_at IS NULL AND (m.id IS NOT NULL OR (se.id IS NOT NULL AND sh.id IS NOT "
      "NULL)) "
      "AND (CAST(?2 AS INTEGER) = 0 OR EXISTS (SELECT 1 FROM user_visible_titles v "
      "WHERE v.user_id = CAST(?2 AS INTEGER) AND v.kind = ws.item_type "
      "AND v.item_id = ws.item_id)) "
      "ORDER BY ws.updated_at DESC LIMIT ?3",
      user_id, viewer, limit);
}

Result<std::vector<ListNextEpisodesRow>> ContinueWatchingQueries::list_next_episodes(
    const Context& ctx, int64_t user_id, std::string_view since, int64_t viewer) const {
  // Shared with the reads that work it out a few shows at a time.
  static const std::string sql = detail::all_next_episodes_sql();
  // The shared text is built on the first call and fixes the binding order: user, since, viewer.
  return self(this).query_all<ListNextEpisodesRow>(ctx, sql, user_id, since, viewer);
}

Result<NextUnwatchedEpisodeRow> ContinueWatchingQueries::next_unwatched_episode(
    const Context& ctx, int64_t user_id, int64_t show_id, int64_t viewer) const {
  // The furthest finished place splits the unstarted episodes into two groups. With E1, E2 and E4
  // of season 1 finished, furthest is (1, 4): E5 sorts as 0 and the skipped E3 as 1, so E5 is
  // offered, and E3 only once nothing later is left. Started episodes come before both groups.
  // LEFT JOIN ... ON 1 keeps the candidates when nothing is finished yet. Furthest ignores whether
  // a file is present, so a deleted file does not move the person's place back.
  static const std::string sql = fmt::format(
      "WITH furthest AS ("
      "SELECT se.number AS season, e.number AS number FROM episodes e "
      "CROSS JOIN seasons se ON se.id = e.season_id "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE e.show_id = ?2 AND se.number > 0 AND ws.completed = 1 "
      "ORDER BY se.number DESC, e.number DESC LIMIT 1), "
      "candidates AS ("
      "SELECT e.id AS id, e.number AS number, e.title AS title, se.number AS season, "
      "(SELECT MAX(f.id) FROM episode_files ef JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND f.status = 'present') AS file_id, "
      "COALESCE(ws.completed, 0) AS completed, COALESCE(ws.position_ms, 0) AS position_ms, "
      "ws.updated_at AS updated_at "
      "FROM episodes e CROSS JOIN seasons se ON se.id = e.season_id "
      "LEFT JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE e.show_id = ?2 AND se.number > 0 AND {}) "
      "SELECT c.id, c.number, c.title, c.season, c.file_id FROM candidates c "
      "LEFT JOIN furthest fu ON 1 "
      "WHERE c.file_id IS NOT NULL AND c.completed IS NOT 1 "
      "ORDER BY c.position_ms > 0 DESC, "
      "CASE WHEN c.position_ms > 0 THEN c.updated_at END DESC, "
      "CASE WHEN fu.season IS NULL OR c.season > fu.season "
      "OR (c.season = fu.season AND c.number > fu.number) THEN 0 ELSE 1 END, "
      "c.season, c.number LIMIT 1",
      viewer_visible(3, "episode", "e.id"));
  return self(this).query_one<NextUnwatchedEpisodeRow>(ctx, sql, user_id, show_id, viewer);
}

// A file linked to S1E3 and S1E4 counts as (1, 4), so S1E5 follows, or S2E1 if the season ends
// there. The test on season 0 is needed because 1 > 0 would otherwise lead from the last special
// into season 1. A file linked to no episode leaves cur empty and so gives no row. The finale test
// takes the highest number among all listed episodes: E9 is no finale while E10 is listed, even
// without a file.
Result<NextEpisodeAfterFileRow> ContinueWatchingQueries::next_episode_after_file(
    const Context& ctx, int64_t media_file_id, int64_t viewer) const {
  // A file covering several episodes stands at its last one.
  static const std::string sql = fmt::format(
      "WITH cur AS ("
      "SELECT e.show_id AS show_id, se.number AS season, e.number AS number "
      "FROM episode_files ef CROSS JOIN episodes e ON e.id = ef.episode_id "
      "CROSS JOIN seasons se ON se.id = e.season_id WHERE ef.media_file_id = ?1 "
      "ORDER BY se.number DESC, e.number DESC LIMIT 1) "
      "SELECT e.id, e.number, e.title, e.still_path, e.runtime_min, se.number, e.show_id, "
      "sh.title, "
      "(SELECT MAX(f.id) FROM episode_files ef JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE ef.episode_id = e.id AND f.status = 'present'), "
      "(SELECT MAX(f.duration_ms) FROM episode_files ef JOIN media_files f "
      "ON f.id = ef.media_file_id WHERE ef.episode_id = e.id AND f.status = 'present'), "
      "(se.number > 0 AND e.number = (SELECT MAX(x.number) FROM episodes x "
      "WHERE x.season_id = e.season_id)) "
      "FROM cur CROSS JOIN episodes e ON e.show_id = cur.show_id "
      "CROSS JOIN seasons se ON se.id = e.season_id CROSS JOIN shows sh ON sh.id = e.show_id "
      "WHERE (se.number > cur.season OR (se.number = cur.season AND e.number > cur.number)) "
      "AND ((cur.season > 0 AND se.number > 0) OR (cur.season = 0 AND se.number = 0)) "
      "AND {} AND {} ORDER BY se.number, e.number LIMIT 1",
      kHasPresentFile, viewer_visible(2, "episode", "e.id"));
  return self(this).query_one<NextEpisodeAfterFileRow>(ctx, sql, media_file_id, viewer);
}

Result<std::vector<ListSeasonWatchedCountsRow>> ContinueWatchingQueries::list_season_watched_counts(
    const Context& ctx, int64_t user_id, int64_t show_id) const {
  // Starts from the show's episodes and looks up the person's state for each. A season with
  // nothing finished gets no row rather than a 0. Specials are counted under their own season.
  static const std::string sql = fmt::format(
      "SELECT e.season_id, count(*) FROM episodes e "
      "CROSS JOIN watch_state ws ON ws.user_id = ?1 AND ws.item_type = 'episode' "
      "AND ws.item_id = e.id WHERE e.show_id = ?2 AND ws.completed = 1 AND {} "
      "GROUP BY e.season_id",
      kHasPresentFile);
  return self(this).query_all<ListSeasonWatchedCountsRow>(ctx, sql, user_id, show_id);
}

Result<std::vector<ListShowWatchedCountsRow>> ContinueWatchingQueries::list_show_watched_counts(
    const Context& ctx, int64_t user_id) const {
  // With no show to narrow it, this starts from the person's finished states instead of from
  // episodes. Finished specials add to the show's count, and shows without a finished episode have
  // no row.
  static const std::string sql = fmt::format(
      "SELECT e.show_id, count(*) FROM watch_state ws "
      "CROSS JOIN episodes e ON e.id = ws.item_id "
      "WHERE ws.user_id = ?1 AND ws.item_type = 'episode' AND ws.completed = 1 AND {} "
      "GROUP BY e.show_id",
      kHasPresentFile);
  return self(this).query_all<ListShowWatchedCountsRow>(ctx, sql, user_id);
}

Result<std::vector<ListShowsWithNewEpisodesRow>>
ContinueWatchingQueries::list_shows_with_new_episodes(const Context& ctx, std::string_view since,
                                                      int64_t user_id, int64_t viewer) const {
  // DISTINCT counts an episode once when two new files cover it. The date tested is the file's, so
  // an old episode that gets a new file counts as new, and so does one started but not finished.
  // added_at is compared with since as stored, so both need the same time format.
  static const std::string sql = fmt::format(
      "SELECT e.show_id, count(DISTINCT e.id) FROM libraries l "
      "CROSS JOIN media_files f INDEXED BY media_files_added_idx ON f.library_id = l.id "
      "AND f.status = 'present' AND f.added_at >= ?1 "
      "CROSS JOIN episode_files ef ON ef.media_file_id = f.id "
      "CROSS JOIN episodes e ON e.id = ef.episode_id "
      "WHERE l.type = 'tv' AND NOT EXISTS (SELECT 1 FROM watch_state ws WHERE ws.user_id = ?2 "
      "AND ws.item_type = 'episode' AND ws.item_id = e.id AND ws.completed = 1) AND {} "
      "GROUP BY e.show_id",
      viewer_visible(3, "episode", "e.id"));
  return self(this).query_all<ListShowsWithNewEpisodesRow>(ctx, sql, since, user_id, viewer);
}

}  // namespace vc::db

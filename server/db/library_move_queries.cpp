/*
 * Holds the SQL that re-points one library's titles, files, history, marks and settings at
 * another, and that clears files out of a folder. The methods keep no changing state of their own;
 * what they share lies in the tables, so the order of calls decides the result. Pairs of equal
 * titles are read while both libraries still hold their own, single titles are then folded by id,
 * and the statements over a whole library carry along what is left. Item folds pass through
 * library_move_folds: add_move_fold fills it, four statements built by follow_folds apply it, and
 * clear_move_folds empties it.
 */
#include "db/library_move_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// An SQL expression, not a value: it is spliced into the statement text and SQLite evaluates it at
// each run, so a statement kept in a static string still writes the current UTC time, with
// milliseconds.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Builds an UPDATE that replaces item_id by the to_id of the fold recorded for the same item_type
// and id. With a fold of movie 7 to 42, a movie row of item 7 gets 42, while an episode row of
// item 7 stays. The EXISTS repeats the lookup because without it each row that has no fold would
// get NULL from the subquery. Folds are not chained: one run follows one step. The table must have
// the columns item_type and item_id.
std::string follow_folds(std::string_view table) {
  return fmt::format(
      "UPDATE {0} SET item_id = (SELECT f.to_id FROM library_move_folds f "
      "WHERE f.item_type = {0}.item_type AND f.from_id = {0}.item_id) "
      "WHERE EXISTS (SELECT 1 FROM library_move_folds f "
      "WHERE f.item_type = {0}.item_type AND f.from_id = {0}.item_id)",
      table);
}

// Rewrites a JSON member naming the source library as a number; text that
// is not JSON, or a member of another type, is left alone.
std::string move_json_library(std::string_view table, std::string_view column,
                              std::string_view member) {
  // ?1 is the target and ?2 the source library. The CASE reaches json_extract only for text that
  // is JSON with a number in the member; other rows get 0 and are not updated. With source 3 and
  // target 8, a member holding 3 becomes 8, while one holding the string "3" stays. json_set
  // changes that member alone and keeps the rest of the document. Table, column and member are
  // spliced in, so they must be constants of the code.
  return fmt::format(
      "UPDATE {0} SET {1} = json_set({1}, '$.{2}', ?1) WHERE CASE WHEN json_valid({1}) "
      "AND json_type({1}, '$.{2}') IN ('integer', 'real') "
      "THEN CAST(json_extract({1}, '$.{2}') AS INTEGER) = ?2 ELSE 0 END",
      table, column, member);
}

}  // namespace

Result<int64_t> LibraryMoveQueries::count_library_files(const Context& ctx,
                                                        int64_t library_id) const {
  return self(this).query_one<int64_t>(ctx, "SELECT count(*) FROM media_files WHERE library_id = ?",
                                       library_id);
}

// Counts users who have a watch_state row on both copies of a film. DISTINCT counts a user once
// however many films match: someone with marks on both copies of two films adds 1, someone with
// marks on the source copies only adds 0.
Result<int64_t> LibraryMoveQueries::count_people_with_both_movie_marks(const Context& ctx,
                                                                       int64_t target,
                                                                       int64_t source) const {
  // In SQLite, CROSS JOIN fixes the join order: the paired movies are found first and watch_state
  // is then looked up per movie. INDEXED BY makes the statement fail to prepare if that index is
  // gone, so dropping or renaming watch_state_item_idx breaks this query.
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(DISTINCT ws.user_id) FROM movies sm "
      "JOIN movies tm ON tm.library_id = ?1 AND tm.tmdb_id = sm.tmdb_id "
      "CROSS JOIN watch_state ws INDEXED BY watch_state_item_idx "
      "ON ws.item_type = 'movie' AND ws.item_id = sm.id "
      "WHERE sm.library_id = ?2 AND EXISTS (SELECT 1 FROM watch_state wt "
      "INDEXED BY watch_state_item_idx WHERE wt.item_type = 'movie' AND wt.item_id = tm.id "
      "AND wt.user_id = ws.user_id)",
      target, source);
}

// Episodes have no id in common between libraries here, so they are paired by the show's tmdb_id,
// then season number, then episode number. An episode whose season or number is absent from the
// target show has no partner, and marks on it do not count.
Result<int64_t> LibraryMoveQueries::count_people_with_both_episode_marks(const Context& ctx,
                                                                         int64_t target,
                                                                         int64_t source) const {
  return self(this).query_one<int64_t>(
      ctx,
      "SELECT count(DISTINCT ws.user_id) FROM shows ss "
      "JOIN shows ts ON ts.library_id = ?1 AND ts.tmdb_id = ss.tmdb_id "
      "JOIN seasons sse ON sse.show_id = ss.id "
      "JOIN seasons tse ON tse.show_id = ts.id AND tse.number = sse.number "
      "JOIN episodes se ON se.season_id = sse.id "
      "JOIN episodes te ON te.season_id = tse.id AND te.number = se.number "
      "CROSS JOIN watch_state ws INDEXED BY watch_state_item_idx "
      "ON ws.item_type = 'episode' AND ws.item_id = se.id "
      "WHERE ss.library_id = ?2 AND EXISTS (SELECT 1 FROM watch_state wt "
      "INDEXED BY watch_state_item_idx WHERE wt.item_type = 'episode' AND wt.item_id = te.id "
      "AND wt.user_id = ws.user_id)",
      target, source);
}

// A NULL tmdb_id equals nothing in SQL, so a movie without one is never paired. Read the pairs
// before move_library_movies: afterwards no movie is left in the source library and the list is
// empty.
Result<std::vector<ListMoviePairsRow>> LibraryMoveQueries::list_movie_pairs(const Context& ctx,
                                                                            int64_t target,
                                                                            int64_t source) const {
  return self(this).query_all<ListMoviePairsRow>(
      ctx,
      "SELECT sm.id, tm.id FROM movies sm "
      "JOIN movies tm ON tm.library_id = ?1 AND tm.tmdb_id = sm.tmdb_id "
      "WHERE sm.library_id = ?2 ORDER BY sm.id",
      target, source);
}

Result<std::vector<ListShowPairsRow>> LibraryMoveQueries::list_show_pairs(const Context& ctx,
                                                                          int64_t target,
                                                                          int64_t source) const {
  // Both result columns are named id, so only their position tells the source show (first) from
  // the target show (second).
  return self(this).query_all<ListShowPairsRow>(
      ctx,
      "SELECT ss.id, ts.id FROM shows ss "
      "JOIN shows ts ON ts.library_id = ?1 AND ts.tmdb_id = ss.tmdb_id "
      "WHERE ss.library_id = ?2 ORDER BY ss.id",
      target, source);
}

// Called for the source and the target show of a pair, this gives two lists in the same ascending
// order. A season number found in both means its episodes must be folded one by one; a number only
// in the source can move as a whole season.
Result<std::vector<ListSeasonNumbersRow>> LibraryMoveQueries::list_season_numbers(
    const Context& ctx, int64_t show_id) const {
  return self(this).query_all<ListSeasonNumbersRow>(
      ctx, "SELECT id, number FROM seasons WHERE show_id = ? ORDER BY number", show_id);
}

Result<std::vector<ListEpisodeNumbersRow>> LibraryMoveQueries::list_episode_numbers(
    const Context& ctx, int64_t season_id) const {
  return self(this).query_all<ListEpisodeNumbersRow>(
      ctx, "SELECT id, number FROM episodes WHERE season_id = ? ORDER BY number", season_id);
}

// One statement covers both columns, and each CASE keeps the column that does not name the from
// movie. Folding 7 into 42, a file with movie_id 9 and extra_of 7 ends with movie_id 9 and
// extra_of 42.
Status LibraryMoveQueries::fold_movie_files(const Context& ctx, int64_t from_movie,
                                            int64_t to_movie) const {
  return self(this).exec(
      ctx,
      "UPDATE media_files SET movie_id = CASE WHEN movie_id = ?1 THEN ?2 ELSE movie_id END, "
      "extra_of = CASE WHEN extra_of = ?1 THEN ?2 ELSE extra_of END "
      "WHERE movie_id = ?1 OR extra_of = ?1",
      from_movie, to_movie);
}

// Needs the from movie's row to exist still: once it is deleted the subquery yields NULL, and that
// would be written over the empty sort title.
Status LibraryMoveQueries::fold_movie_sort_title(const Context& ctx, int64_t from_movie,
                                                 int64_t to_movie) const {
  return self(this).exec(ctx,
                         "UPDATE movies SET sort_title = (SELECT f.sort_title FROM movies f "
                         "WHERE f.id = ?1) WHERE id = ?2 AND sort_title = ''",
                         from_movie, to_movie);
}

Status LibraryMoveQueries::fold_show_sort_title(const Context& ctx, int64_t from_show,
                                                int64_t to_show) const {
  return self(this).exec(ctx,
                         "UPDATE shows SET sort_title = (SELECT f.sort_title FROM shows f "
                         "WHERE f.id = ?1) WHERE id = ?2 AND sort_title = ''",
                         from_show, to_show);
}

// Changes the season row only. Its episodes carry a show_id of their own, so
// move_season_episodes_to_show has to go with it.
Status LibraryMoveQueries::move_season_to_show(const Context& ctx, int64_t to_show,
                                               int64_t season_id) const {
  return self(this).exec(ctx, "UPDATE seasons SET show_id = ? WHERE id = ?", to_show, season_id);
}

// Without this step the episodes would sit in a moved season yet still count for the old show in
// list_shows_without_files and list_show_watch_users, which go by episodes.show_id.
Status LibraryMoveQueries::move_season_episodes_to_show(const Context& ctx, int64_t to_show,
                                                        int64_t season_id) const {
  return self(this).exec(ctx, "UPDATE episodes SET show_id = ? WHERE season_id = ?", to_show,
                         season_id);
}

// Sets season and show together so the two columns cannot disagree in between. Nothing here checks
// that to_season belongs to to_show; the caller must pass a matching pair.
Status LibraryMoveQueries::move_episode_to_season(const Context& ctx, int64_t to_season,
                                                  int64_t to_show, int64_t episode_id) const {
  return self(this).exec(ctx, "UPDATE episodes SET season_id = ?, show_id = ? WHERE id = ?",
                         to_season, to_show, episode_id);
}

// Copies the links and leaves those of the from episode in place. OR IGNORE lets a file that is
// already linked to both episodes pass without an error.
Status LibraryMoveQueries::fold_episode_files(const Context& ctx, int64_t to_episode,
                                              int64_t from_episode) const {
  return self(this).exec(ctx,
                         "INSERT OR IGNORE INTO episode_files (episode_id, media_file_id) "
                         "SELECT ?1, media_file_id FROM episode_files WHERE episode_id = ?2",
                         to_episode, from_episode);
}

// Unlike fold_episode_files this moves the rows: afterwards none names the from episode.
Status LibraryMoveQueries::fold_episode_arrivals(const Context& ctx, int64_t to_episode,
                                                 int64_t from_episode) const {
  return self(this).exec(ctx, "UPDATE episode_arrivals SET episode_id = ? WHERE episode_id = ?",
                         to_episode, from_episode);
}

// Changes history_items only. Plays hold a show_id of their own, which sync_library_play_shows
// copies from here, so that one must run later.
Status LibraryMoveQueries::fold_show_history(const Context& ctx, int64_t to_show,
                                             int64_t from_show) const {
  return self(this).exec(ctx, "UPDATE history_items SET show_id = ? WHERE show_id = ?", to_show,
                         from_show);
}

Status LibraryMoveQueries::fold_continue_hidden_shows(const Context& ctx, int64_t to_show,
                                                      int64_t from_show) const {
  // Per user the later time wins: hidden at 12:00 on the from show and 09:00 on the to show ends
  // as 12:00, and the reverse leaves the to show's 12:00 alone. The WHERE of the SELECT has a
  // second use: without one, SQLite would take ON CONFLICT for a join condition of the SELECT and
  // reject the statement.
  return self(this).exec(
      ctx,
      "INSERT INTO continue_hidden_shows (user_id, show_id, hidden_at) "
      "SELECT user_id, ?1, hidden_at FROM continue_hidden_shows WHERE show_id = ?2 "
      "ON CONFLICT (user_id, show_id) DO UPDATE SET hidden_at = excluded.hidden_at "
      "WHERE excluded.hidden_at > continue_hidden_shows.hidden_at",
      to_show, from_show);
}

// Gives the history row id that move_history_item, fold_history_plays and delete_history_item work
// on. Asked for both items of a fold, it tells whether the row can simply be moved or whether two
// rows have to become one.
Result<int64_t> LibraryMoveQueries::get_history_item_id(const Context& ctx,
                                                        std::string_view item_type,
                                                        int64_t item_id) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT id FROM history_items WHERE item_type = ? AND item_id = ?", item_type, item_id);
}

// For a movie the row names its item twice, in item_id and movie_id, and both must change
// together. For an episode only item_id changes here; its show_id is left to fold_show_history.
Status LibraryMoveQueries::move_history_item(const Context& ctx, int64_t to_item,
                                             int64_t history_id) const {
  return self(this).exec(ctx,
                         "UPDATE history_items SET item_id = ?1, movie_id = CASE "
                         "WHEN item_type = 'movie' THEN ?1 ELSE movie_id END WHERE id = ?2",
                         to_item, history_id);
}

// For the case where both items have a history row. It must run before delete_history_item on the
// from row, while the plays can still be found by that row's id.
Status LibraryMoveQueries::fold_history_plays(const Context& ctx, int64_t to_history,
                                              int64_t from_history) const {
  return self(this).exec(ctx, "UPDATE plays SET history_item_id = ? WHERE history_item_id = ?",
                         to_history, from_history);
}

Status LibraryMoveQueries::delete_history_item(const Context& ctx, int64_t history_id) const {
  return self(this).exec(ctx, "DELETE FROM history_items WHERE id = ?", history_id);
}

// Records one fold for the four statements below. All folds of a merge must be in the table before
// those run, since each of them reads it just once.
Status LibraryMoveQueries::add_move_fold(const Context& ctx, std::string_view item_type,
                                         int64_t from_id, int64_t to_id) const {
  return self(this).exec(
      ctx, "INSERT INTO library_move_folds (item_type, from_id, to_id) VALUES (?, ?, ?)", item_type,
      from_id, to_id);
}

Status LibraryMoveQueries::fold_problems(const Context& ctx) const {
  // Built on the first call and then reused; the table name is fixed, so the text never changes.
  // The next three methods do the same.
  static const std::string sql = follow_folds("problems");
  return self(this).exec(ctx, sql);
}

Status LibraryMoveQueries::fold_offline_downloads(const Context& ctx) const {
  static const std::string sql = follow_folds("offline_downloads");
  return self(this).exec(ctx, sql);
}

Status LibraryMoveQueries::fold_plex_history(const Context& ctx) const {
  static const std::string sql = follow_folds("plex_history_events");
  return self(this).exec(ctx, sql);
}

// Touches only the item columns of plex_run_scope. The library_id of the same rows is changed by
// move_library_plex_scope, so a merge needs both.
Status LibraryMoveQueries::fold_plex_run_scope(const Context& ctx) const {
  static const std::string sql = follow_folds("plex_run_scope");
  return self(this).exec(ctx, sql);
}

// Empties the whole table. Its rows do not say which merge they belong to, so pairs left behind
// would be applied again by the next one.
Status LibraryMoveQueries::clear_move_folds(const Context& ctx) const {
  return self(this).exec(ctx, "DELETE FROM library_move_folds");
}

Status LibraryMoveQueries::move_plex_exclusions(const Context& ctx, std::string_view item_type,
                                                int64_t from_id, int64_t to_id) const {
  // The item to copy to is bound first because its placeholder stands in the SELECT list, ahead of
  // the WHERE; the method's own parameters run from, then to. The from item's rows stay.
  return self(this).exec(ctx,
                         "INSERT OR IGNORE INTO plex_exclusions (connection_id, user_id, "
                         "item_type, item_id) SELECT connection_id, user_id, item_type, ? "
                         "FROM plex_exclusions WHERE item_type = ? AND item_id = ?",
                         to_id, item_type, from_id);
}

// Takes every movie still in the source library, including a folded one whose row has not been
// removed yet, which would then stand beside its twin in the target.
Status LibraryMoveQueries::move_library_movies(const Context& ctx, int64_t target,
                                               int64_t source) const {
  return self(this).exec(ctx, "UPDATE movies SET library_id = ? WHERE library_id = ?", target,
                         source);
}

// Moves the show rows only. Seasons and episodes refer to their show by id and so follow without a
// change.
Status LibraryMoveQueries::move_library_shows(const Context& ctx, int64_t target,
                                              int64_t source) const {
  return self(this).exec(ctx, "UPDATE shows SET library_id = ? WHERE library_id = ?", target,
                         source);
}

// Copies each episode play's show from its history item, so it has to run after fold_show_history.
// It selects by the play's own library_id: pass the source library before move_library_plays and
// the target after it.
Status LibraryMoveQueries::sync_library_play_shows(const Context& ctx, int64_t library_id) const {
  return self(this).exec(ctx,
                         "UPDATE plays SET show_id = (SELECT h.show_id FROM history_items h "
                         "WHERE h.id = plays.history_item_id) "
                         "WHERE library_id = ? AND item_type = 'episode'",
                         library_id);
}

// Also stamps updated_at on every file moved. The row count is the result, so the number given is
// of files that really changed library.
Result<int64_t> LibraryMoveQueries::move_library_files(const Context& ctx, int64_t target,
                                                       int64_t source) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET library_id = ?, updated_at = {} WHERE library_id = ?", kNow);
  return self(this).exec_rows(ctx, sql, target, source);
}

Status LibraryMoveQueries::move_library_history(const Context& ctx, int64_t target,
                                                int64_t source) const {
  return self(this).exec(ctx, "UPDATE history_items SET library_id = ? WHERE library_id = ?",
                         target, source);
}

// Plays store a library_id beside the one of their history item, so moving history_items alone
// would leave them in the source library.
Status LibraryMoveQueries::move_library_plays(const Context& ctx, int64_t target,
                                              int64_t source) const {
  return self(this).exec(ctx, "UPDATE plays SET library_id = ? WHERE library_id = ?", target,
                         source);
}

Status LibraryMoveQueries::move_library_plex_scope(const Context& ctx, int64_t target,
                                                   int64_t source) const {
  return self(this).exec(ctx, "UPDATE plex_run_scope SET library_id = ? WHERE library_id = ?",
                         target, source);
}

// Raises the generation of each connection linked to the library. The IN test raises it by one
// however many links there are: a connection at 4 with two links to the library becomes 5. It
// finds connections through plex_library_links, so for the source library it must run before
// move_library_plex_links.
Status LibraryMoveQueries::stale_library_plex_previews(const Context& ctx,
                                                       int64_t library_id) const {
  return self(this).exec(ctx,
                         "UPDATE plex_connections SET generation = generation + 1 WHERE id IN "
                         "(SELECT connection_id FROM plex_library_links WHERE library_id = ?)",
                         library_id);
}

Status LibraryMoveQueries::move_library_plex_links(const Context& ctx, int64_t target,
                                                   int64_t source) const {
  return self(this).exec(ctx, "UPDATE plex_library_links SET library_id = ? WHERE library_id = ?",
                         target, source);
}

// Copies and leaves the source's rows in place. Where a row clashes with one the target already
// has, OR IGNORE keeps the target's choice. created_at is carried over, not set anew.
Status LibraryMoveQueries::copy_match_overrides(const Context& ctx, int64_t target,
                                                int64_t source) const {
  return self(this).exec(ctx,
                         "INSERT OR IGNORE INTO match_overrides (library_id, folder, tmdb_id, "
                         "created_at) SELECT ?1, folder, tmdb_id, created_at FROM match_overrides "
                         "WHERE library_id = ?2",
                         target, source);
}

// Works like copy_match_overrides: only library_id is replaced, by ?1, and a clash leaves the
// target's mapping as it is.
Status LibraryMoveQueries::copy_season_maps(const Context& ctx, int64_t target,
                                            int64_t source) const {
  return self(this).exec(
      ctx,
      "INSERT OR IGNORE INTO season_maps (library_id, folder, from_season, from_episode, tmdb_id, "
      "to_season, to_episode, created_at) SELECT ?1, folder, from_season, from_episode, tmdb_id, "
      "to_season, to_episode, created_at FROM season_maps WHERE library_id = ?2",
      target, source);
}

Status LibraryMoveQueries::move_library_recordings(const Context& ctx, int64_t target,
                                                   int64_t source) const {
  // Member names in SQLite's JSON paths are case-sensitive: recordings spell it LibraryID and
  // lists libraryId, so the two calls cannot share one spelling. The order of binding, target then
  // source, must match ?1 and ?2 in move_json_library.
  static const std::string sql = move_json_library("live_tv_recordings", "data", "LibraryID");
  return self(this).exec(ctx, sql, target, source);
}

Status LibraryMoveQueries::move_library_lists(const Context& ctx, int64_t target,
                                              int64_t source) const {
  static const std::string sql = move_json_library("media_lists", "params", "libraryId");
  return self(this).exec(ctx, sql, target, source);
}

// low is included and high is not. With low "/m/a/" and high "/m/a0", "0" being the character
// right after "/", the file "/m/a/x.mkv" is found and "/m/ab/x.mkv" is not. Collect the ids before
// unlink_files_for_other_type, which changes the library_id tested here.
Result<std::vector<int64_t>> LibraryMoveQueries::list_folder_file_ids(const Context& ctx,
                                                                      int64_t library_id,
                                                                      std::string_view low,
                                                                      std::string_view high) const {
  // "+library_id" leaves the range to the unique path index.
  return self(this).query_all<int64_t>(
      ctx, "SELECT id FROM media_files WHERE +library_id = ? AND path >= ? AND path < ?",
      library_id, low, high);
}

// Removes the links between files and episodes, not the files. Files that stay need it too,
// because unlink_files_for_other_type clears only columns of media_files and would leave the old
// episode links standing.
Result<int64_t> LibraryMoveQueries::delete_episode_files_for_files(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).exec_rows(ctx, "DELETE FROM episode_files WHERE media_file_id IN (/*IDS*/)",
                              Ids(ids));
}

Result<int64_t> LibraryMoveQueries::unlink_files_for_other_type(
    const Context& ctx, int64_t target, std::span<const int64_t> ids) const {
  // Every match column goes back to its unmatched state, locks and ignore marks included, so that
  // a decision made for the old library type does not hold the file back in the new one. Both
  // movie_id and extra_of are cleared, as the file may name a movie in either.
  static const std::string sql = fmt::format(
      "UPDATE media_files SET library_id = ?, movie_id = NULL, extra_of = NULL, "
      "match_status = 'pending', match_locked = 0, match_ignored = 0, match_candidates = NULL, "
      "match_error = NULL, updated_at = {} WHERE id IN (/*IDS*/)",
      kNow);
  return self(this).exec_rows(ctx, sql, target, Ids(ids));
}

// Run the two lists below after the files and their episode links are gone, since they judge a
// title by the rows that remain.
Result<int64_t> LibraryMoveQueries::delete_files_by_id(const Context& ctx,
                                                       std::span<const int64_t> ids) const {
  return self(this).exec_rows(ctx, "DELETE FROM media_files WHERE id IN (/*IDS*/)", Ids(ids));
}

// Only movie_id counts as having a file. A movie that is named by nothing but the extra_of of some
// trailer is listed as empty.
Result<std::vector<int64_t>> LibraryMoveQueries::list_movies_without_files(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT m.id FROM movies m WHERE m.library_id = ? AND NOT EXISTS "
      "(SELECT 1 FROM media_files f WHERE f.movie_id = m.id) ORDER BY m.id",
      library_id);
}

// A show counts as having files as soon as one of its episodes has an episode_files row;
// media_files is not looked at. A show with no episodes at all is listed too.
Result<std::vector<int64_t>> LibraryMoveQueries::list_shows_without_files(
    const Context& ctx, int64_t library_id) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT s.id FROM shows s WHERE s.library_id = ? AND NOT EXISTS "
      "(SELECT 1 FROM episodes e JOIN episode_files ef ON ef.episode_id = e.id "
      "WHERE e.show_id = s.id) ORDER BY s.id",
      library_id);
}

// Reads the marks by item id, so it must run while they still name this movie.
Result<std::vector<int64_t>> LibraryMoveQueries::list_movie_watch_users(const Context& ctx,
                                                                        int64_t movie_id) const {
  return self(this).query_all<int64_t>(
      ctx, "SELECT user_id FROM watch_state WHERE item_type = 'movie' AND item_id = ?", movie_id);
}

Result<std::vector<int64_t>> LibraryMoveQueries::list_show_watch_users(const Context& ctx,
                                                                       int64_t show_id) const {
  // CROSS JOIN makes SQLite go through the show's episodes first and look up the marks of each by
  // index, as in the counts of people with both marks.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT w.user_id FROM episodes e CROSS JOIN watch_state w INDEXED BY watch_state_item_idx "
      "ON w.item_type = 'episode' AND w.item_id = e.id WHERE e.show_id = ?",
      show_id);
}

}  // namespace vc::db

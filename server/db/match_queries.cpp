/*
 * Holds the SQL behind the matcher: work lists of media files by match state, the write-back of a
 * result, folder overrides, seasons and episodes marked file_named, and the content rating and
 * trailer columns. Each method is one statement run through self(this), which supplies query_all,
 * query_one, exec and exec_rows; rows land in their structs by column position, so a SELECT list
 * and its struct must change together. SQL with spliced fragments sits in a function-local static,
 * built on the first call and then reused. The file_named clean-up needs an order: drop the file
 * links, then the episodes left without one, then the seasons left without episodes.
 */
#include "db/match_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// SQL text, not a value: SQLite works out the time when the statement runs, so the cached strings
// that hold it do not freeze a time. The result is UTC with milliseconds at a fixed width, which
// makes comparing two such times as text the same as comparing them by time.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
// Must stay one condition that starts with its column name. list_files_needing_match writes "f."
// straight before it, giving f.match_status IN (...), and the other users join it with AND, so a
// top-level OR added here would loosen their whole WHERE clause.
constexpr std::string_view kUnresolved = "match_status IN ('pending', 'unmatched', 'failed')";

}  // namespace

// Groups with no files give no row, so a caller must read an absent library and state pair as
// zero. INDEXED BY makes SQLite refuse the statement rather than choose another plan, so the index
// has to stay usable for these conditions.
Result<std::vector<CountMediaFilesByMatchRow>> MatchQueries::count_media_files_by_match(
    const Context& ctx) const {
  // NOT IN keeps no row at all once its list holds a NULL, so the kRecordingFileIds subquery has
  // to yield non-null ids.
  static const std::string sql = fmt::format(
      "SELECT library_id, match_status, count(*) FROM media_files INDEXED BY media_files_match_idx "
      "WHERE {} AND extra_kind IS NULL AND status = 'present' AND match_ignored = 0 "
      "AND id NOT IN ({}) "
      "GROUP BY library_id, match_status",
      kUnresolved, kRecordingFileIds);
  return self(this).query_all<CountMediaFilesByMatchRow>(ctx, sql);
}

// Meant for display rather than automatic work: locked and ignored files stay in, and
// match_ignored is returned so the caller can tell them apart. The closing EXISTS fills file_named
// and adds no rows, so a file linked to two file_named episodes is still listed once, which a
// plain join would not give.
Result<std::vector<ListFilesNeedingMatchRow>> MatchQueries::list_files_needing_match(
    const Context& ctx, int64_t library_id) const {
  static const std::string sql = fmt::format(
      "SELECT f.id, f.path, f.size, f.parsed, f.height, f.duration_ms, f.added_at, "
      "f.match_status, f.match_error, f.match_candidates, f.match_ignored, "
      "EXISTS (SELECT 1 FROM episode_files ef JOIN episodes e ON e.id = ef.episode_id "
      "WHERE ef.media_file_id = f.id AND e.file_named = 1) "
      "FROM media_files f INDEXED BY media_files_match_idx WHERE f.library_id = ? AND f.{} "
      "AND f.extra_kind IS NULL AND f.status = 'present' "
      "AND f.id NOT IN ({}) ORDER BY f.path",
      kUnresolved, kRecordingFileIds);
  return self(this).query_all<ListFilesNeedingMatchRow>(ctx, sql, library_id);
}

// The narrowest work list: locked and ignored files are left to the user's decision. Recordings
// are not filtered out here, unlike in the counts, so they still get their lookup.
Result<std::vector<MediaFile>> MatchQueries::list_pending_matches(const Context& ctx,
                                                                  int64_t library_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files WHERE library_id = ? AND match_status = 'pending' "
      "AND match_locked = 0 AND match_ignored = 0 AND extra_kind IS NULL AND status = 'present' "
      "ORDER BY path",
      kMediaFileColumns);
  return self(this).query_all<MediaFile>(ctx, sql, library_id);
}

// Same conditions as list_pending_matches, but with the unmatched and failed states added, so a
// file that was already tried gets another turn. A matched file is not taken, and a lock still
// holds an unmatched one back.
Result<std::vector<MediaFile>> MatchQueries::list_files_to_rematch(const Context& ctx,
                                                                   int64_t library_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files WHERE library_id = ? AND {} AND match_locked = 0 "
      "AND match_ignored = 0 AND extra_kind IS NULL AND status = 'present' ORDER BY path",
      kMediaFileColumns, kUnresolved);
  return self(this).query_all<MediaFile>(ctx, sql, library_id);
}

// Overwrites all the match columns at once, so an empty optional in m clears its column instead of
// keeping the old value. To change one of them, read the row first and pass the rest back. An id
// that matches no row is not an error.
Status MatchQueries::set_media_file_match(const Context& ctx, const MediaFileMatch& m,
                                          int64_t id) const {
  static const std::string sql = fmt::format(
      "UPDATE media_files SET match_status = ?, movie_id = ?, match_candidates = ?, "
      "match_error = ?, matched_at = ?, match_locked = ?, updated_at = {} WHERE id = ?",
      kNow);
  return self(this).exec(ctx, sql, m.match_status, m.movie_id, m.match_candidates, m.match_error,
                         m.matched_at, m.match_locked, id);
}

// The state test sits inside the UPDATE, so a result written just before this call does not get a
// stale error put on it. Success therefore does not tell whether a row changed. A null error
// clears the note, and updated_at is left as it was.
Status MatchQueries::note_pending_match(const Context& ctx, std::optional<std::string_view> error,
                                        int64_t id) const {
  return self(this).exec(
      ctx, "UPDATE media_files SET match_error = ? WHERE id = ? AND match_status = 'pending'",
      error, id);
}

// Leaves match_status alone, so a file that is no longer ignored returns to the work lists in the
// state it had before.
Status MatchQueries::set_media_file_ignored(const Context& ctx, int64_t ignored, int64_t id) const {
  static const std::string sql =
      fmt::format("UPDATE media_files SET match_ignored = ?, updated_at = {} WHERE id = ?", kNow);
  return self(this).exec(ctx, sql, ignored, id);
}

// A folder without an override comes back as the kNoRows error, which callers must tell apart from
// a real failure. The folder is compared exactly, letter case included.
Result<int64_t> MatchQueries::get_match_override(const Context& ctx, int64_t library_id,
                                                 std::string_view folder) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT tmdb_id FROM match_overrides WHERE library_id = ? AND folder = ?", library_id,
      folder);
}

Result<std::vector<MatchOverride>> MatchQueries::list_match_overrides(const Context& ctx,
                                                                      int64_t library_id) const {
  return self(this).query_all<MatchOverride>(
      ctx,
      "SELECT library_id, folder, tmdb_id, created_at FROM match_overrides WHERE library_id = ?",
      library_id);
}

// The key is library and folder, so a second choice replaces the first: storing 1 and then 2 for
// the same folder leaves one row holding 2. created_at is renewed on that path too, so it tells
// when the present choice was made.
Status MatchQueries::upsert_match_override(const Context& ctx, int64_t library_id,
                                           std::string_view folder, int64_t tmdb_id) const {
  static const std::string sql = fmt::format(
      "INSERT INTO match_overrides (library_id, folder, tmdb_id) VALUES (?, ?, ?) "
      "ON CONFLICT (library_id, folder) DO UPDATE SET tmdb_id = excluded.tmdb_id, created_at = {}",
      kNow);
  return self(this).exec(ctx, sql, library_id, folder, tmdb_id);
}

// DO NOTHING protects a season that came from TMDB: its name and its file_named = 0 stay as they
// are. Success does not mean a row was added, and no id comes back, so the caller has to read the
// season by number afterwards.
Status MatchQueries::insert_file_named_season(const Context& ctx, int64_t show_id, int64_t number,
                                              std::string_view name) const {
  return self(this).exec(ctx,
                         "INSERT INTO seasons (show_id, number, name, file_named) "
                         "VALUES (?, ?, ?, 1) ON CONFLICT (show_id, number) DO NOTHING",
                         show_id, number, name);
}

// The conflict key is season and number. The caller passes show_id as well as season_id, and both
// must belong together, since sweep_file_named_episodes finds episodes through their own show_id.
Status MatchQueries::insert_file_named_episode(const Context& ctx, int64_t season_id,
                                               int64_t show_id, int64_t number,
                                               std::string_view title) const {
  return self(this).exec(ctx,
                         "INSERT INTO episodes (season_id, show_id, number, title, file_named) "
                         "VALUES (?, ?, ?, ?, 1) ON CONFLICT (season_id, number) DO NOTHING",
                         season_id, show_id, number, title);
}

// Goes through the file's links, so the ids must be read before those links are deleted;
// afterwards the join finds nothing, and the clean-up would not know which episodes to look at.
Result<std::vector<int64_t>> MatchQueries::list_file_named_episodes_for_file(
    const Context& ctx, int64_t media_file_id) const {
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT e.id FROM episode_files ef JOIN episodes e ON e.id = ef.episode_id "
      "JOIN seasons se ON se.id = e.season_id WHERE ef.media_file_id = ? AND e.file_named = 1 "
      "ORDER BY se.number, e.number",
      media_file_id);
}

// Narrows the given ids to episodes that no file links to. A link to a missing file still counts,
// so a file that is away for a while keeps its episode. An empty span gives no rows. The season
// ids have to be taken from here before the episodes are deleted, as
// delete_empty_file_named_seasons needs them.
Result<std::vector<ListFilelessFileNamedEpisodesRow>>
MatchQueries::list_fileless_file_named_episodes(const Context& ctx,
                                                std::span<const int64_t> episode_ids) const {
  return self(this).query_all<ListFilelessFileNamedEpisodesRow>(
      ctx,
      "SELECT e.id, e.season_id FROM episodes e WHERE e.file_named = 1 AND NOT EXISTS "
      "(SELECT 1 FROM episode_files ef WHERE ef.episode_id = e.id) AND e.id IN (/*IDS*/) "
      "ORDER BY e.id",
      Ids(episode_ids));
}

// Tests the conditions again instead of relying on the earlier list, so an episode that gained a
// link in between survives, and an id of a TMDB episode passed by mistake does no harm.
Status MatchQueries::delete_fileless_file_named_episodes(
    const Context& ctx, std::span<const int64_t> episode_ids) const {
  return self(this).exec(ctx,
                         "DELETE FROM episodes WHERE file_named = 1 AND NOT EXISTS "
                         "(SELECT 1 FROM episode_files ef WHERE ef.episode_id = episodes.id) "
                         "AND id IN (/*IDS*/)",
                         Ids(episode_ids));
}

// Run it after the episode delete, since one remaining episode keeps its season. A TMDB season
// stays even when it has no episodes, because its file_named is 0.
Status MatchQueries::delete_empty_file_named_seasons(const Context& ctx,
                                                     std::span<const int64_t> season_ids) const {
  return self(this).exec(ctx,
                         "DELETE FROM seasons WHERE file_named = 1 AND NOT EXISTS "
                         "(SELECT 1 FROM episodes e WHERE e.season_id = seasons.id) "
                         "AND id IN (/*IDS*/)",
                         Ids(season_ids));
}

// The library-wide form of the clean-up, with no ids needed; returns how many episodes went. In
// SQLite, CROSS JOIN fixes the loop order: the library's shows first, then each show's episodes
// through the named index.
Result<int64_t> MatchQueries::sweep_file_named_episodes(const Context& ctx,
                                                        int64_t library_id) const {
  return self(this).exec_rows(
      ctx,
      "DELETE FROM episodes WHERE id IN (SELECT e.id FROM shows s "
      "CROSS JOIN episodes e INDEXED BY episodes_file_named_idx ON e.show_id = s.id "
      "WHERE s.library_id = ? AND e.file_named = 1 AND NOT EXISTS "
      "(SELECT 1 FROM episode_files ef WHERE ef.episode_id = e.id))",
      library_id);
}

// Has to follow sweep_file_named_episodes: a season whose last episodes would be swept still
// counts as filled until they are gone.
Result<int64_t> MatchQueries::sweep_file_named_seasons(const Context& ctx,
                                                       int64_t library_id) const {
  return self(this).exec_rows(
      ctx,
      "DELETE FROM seasons WHERE id IN (SELECT se.id FROM shows s "
      "CROSS JOIN seasons se INDEXED BY seasons_file_named_idx ON se.show_id = s.id "
      "WHERE s.library_id = ? AND se.file_named = 1 AND NOT EXISTS "
      "(SELECT 1 FROM episodes e WHERE e.season_id = se.id))",
      library_id);
}

// A count gives one row even when nothing matches, so a movie without watch state yields 0 and not
// kNoRows. The item_type test is needed because movies and episodes share the item_id column.
Result<int64_t> MatchQueries::count_movie_watch_states(const Context& ctx, int64_t movie_id) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT count(*) FROM watch_state WHERE item_type = 'movie' AND item_id = ?", movie_id);
}

Result<int64_t> MatchQueries::count_movie_watch_guards(const Context& ctx, int64_t movie_id) const {
  return self(this).query_one<int64_t>(
      ctx, "SELECT count(*) FROM watch_guards WHERE item_type = 'movie' AND item_id = ?", movie_id);
}

// One row for each link, not for each file. The order keeps a file's rows together: a file 7 that
// holds episodes 1 and 2 of season 1 gives (7, 1, 1) and then (7, 1, 2), so a caller can group in
// one pass.
Result<std::vector<ListShowFileEpisodesRow>> MatchQueries::list_show_file_episodes(
    const Context& ctx, int64_t show_id) const {
  return self(this).query_all<ListShowFileEpisodesRow>(
      ctx,
      "SELECT ef.media_file_id, se.number, e.number FROM episodes e "
      "JOIN seasons se ON se.id = e.season_id JOIN episode_files ef ON ef.episode_id = e.id "
      "WHERE e.show_id = ? ORDER BY ef.media_file_id, se.number, e.number",
      show_id);
}

// DISTINCT folds several watch_state rows of one episode into one. CROSS JOIN makes SQLite start
// from the show's episodes and look up the state for each, not read the watch table first. The
// order of rows is not fixed.
Result<std::vector<ListShowWatchedEpisodesRow>> MatchQueries::list_show_watched_episodes(
    const Context& ctx, int64_t show_id) const {
  return self(this).query_all<ListShowWatchedEpisodesRow>(
      ctx,
      "SELECT DISTINCT e.id, se.number, e.number FROM episodes e "
      "CROSS JOIN watch_state w ON w.item_type = 'episode' AND w.item_id = e.id "
      "JOIN seasons se ON se.id = e.season_id WHERE e.show_id = ?",
      show_id);
}

Result<std::vector<ListShowGuardedEpisodesRow>> MatchQueries::list_show_guarded_episodes(
    const Context& ctx, int64_t show_id) const {
  return self(this).query_all<ListShowGuardedEpisodesRow>(
      ctx,
      "SELECT DISTINCT e.id, se.number, e.number FROM episodes e "
      "CROSS JOIN watch_guards g ON g.item_type = 'episode' AND g.item_id = e.id "
      "JOIN seasons se ON se.id = e.season_id WHERE e.show_id = ?",
      show_id);
}

// NULL is what marks a title as not yet looked up. Any other stored value takes it off this list,
// so a lookup that found no rating must store something other than NULL or the title comes back
// each time.
Result<std::vector<ListMoviesWithoutContentRatingRow>>
MatchQueries::list_movies_without_content_rating(const Context& ctx, int64_t library_id) const {
  return self(this).query_all<ListMoviesWithoutContentRatingRow>(
      ctx,
      "SELECT id, tmdb_id FROM movies WHERE library_id = ? AND content_rating IS NULL ORDER BY id",
      library_id);
}

Result<std::vector<ListShowsWithoutContentRatingRow>>
MatchQueries::list_shows_without_content_rating(const Context& ctx, int64_t library_id) const {
  return self(this).query_all<ListShowsWithoutContentRatingRow>(
      ctx,
      "SELECT id, tmdb_id FROM shows WHERE library_id = ? AND content_rating IS NULL ORDER BY id",
      library_id);
}

// A null rating puts the movie back on the list of those without one.
Status MatchQueries::set_movie_content_rating(const Context& ctx,
                                              std::optional<std::string_view> rating,
                                              int64_t movie_id) const {
  return self(this).exec(ctx, "UPDATE movies SET content_rating = ? WHERE id = ?", rating,
                         movie_id);
}

Status MatchQueries::set_show_content_rating(const Context& ctx,
                                             std::optional<std::string_view> rating,
                                             int64_t show_id) const {
  return self(this).exec(ctx, "UPDATE shows SET content_rating = ? WHERE id = ?", rating, show_id);
}

// The times are compared as text, so the bounds must have the form of the stored values. A movie
// checked 10 days ago misses a 30-day bound but passes a 7-day one if its release is recent
// enough; without a release date that second branch cannot hold. EXISTS keeps a movie with several
// files to one row. IS NOT NULL sorts as 0 before 1, which puts unchecked movies first and then
// the oldest checks, so a small limit still works through all of them over repeated calls.
Result<std::vector<ListMoviesForTrailersRow>> MatchQueries::list_movies_for_trailers(
    const Context& ctx, std::string_view checked_before, std::string_view released_since,
    std::string_view recent_before, int64_t limit) const {
  // A movie never asked has no check time, which reads as "" and so as
  // earlier than every time.
  return self(this).query_all<ListMoviesForTrailersRow>(
      ctx,
      "SELECT m.id, m.tmdb_id FROM movies m WHERE EXISTS (SELECT 1 FROM media_files f "
      "WHERE f.movie_id = m.id AND f.status = 'present') "
      "AND (COALESCE(m.trailers_checked_at, '') < ?1 OR (m.release_date >= ?2 "
      "AND COALESCE(m.trailers_checked_at, '') < ?3)) "
      "ORDER BY m.trailers_checked_at IS NOT NULL, m.trailers_checked_at, m.id LIMIT ?4",
      checked_before, released_since, recent_before, limit);
}

// Writes the list and its check time together, so a movie cannot show new trailers with an old
// time. A null checked_at sends it back to the front of list_movies_for_trailers.
Status MatchQueries::set_movie_trailers(const Context& ctx, std::string_view trailers,
                                        std::optional<std::string_view> checked_at,
                                        int64_t movie_id) const {
  return self(this).exec(ctx,
                         "UPDATE movies SET trailers = ?, trailers_checked_at = ? WHERE id = ?",
                         trailers, checked_at, movie_id);
}

}  // namespace vc::db

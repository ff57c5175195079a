#include "db/file_item_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {

// The subquery's LIMIT 1 keeps a file with several episodes to one row: linked to season 3 episode
// 1 and season 2 episode 9, it yields the latter. Season and show hang off that episode, so they
// stay null when a movie wins. The left joins keep an unmatched file, with its title fields empty.
Result<GetFileItemRow> FileItemQueries::get_file_item(const Context& ctx, int64_t id) const {
  // A movie match wins: the episode side is joined only when movie_id is NULL.
  return self(this).query_one<GetFileItemRow>(
      ctx,
      "SELECT f.id, f.library_id, f.path, f.status, m.id, m.tmdb_id, m.title, m.year, "
      "m.poster_path, m.backdrop_path, e.id, e.title, e.number, e.still_path, se.number, s.id, "
      "s.tmdb_id, s.title, s.year, s.poster_path FROM media_files f "
      "LEFT JOIN movies m ON m.id = f.movie_id "
      "LEFT JOIN episodes e ON f.movie_id IS NULL AND e.id = ("
      " SELECT e2.id FROM episode_files ef JOIN episodes e2 ON e2.id = ef.episode_id "
      " JOIN seasons s2 ON s2.id = e2.season_id WHERE ef.media_file_id = f.id "
      " ORDER BY s2.number, e2.number LIMIT 1) "
      "LEFT JOIN seasons se ON se.id = e.season_id LEFT JOIN shows s ON s.id = e.show_id "
      "WHERE f.id = ?",
      id);
}

// There is no ORDER BY, so rows need not follow the order of ids, and unknown ids are simply
// absent.
Result<std::vector<MediaFile>> FileItemQueries::list_media_files_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  // Built once, on the first call; the text does not depend on the arguments.
  static const std::string sql =
      fmt::format("SELECT {} FROM media_files WHERE id IN (/*IDS*/)", kMediaFileColumns);
  return self(this).query_all<MediaFile>(ctx, sql, Ids(ids));
}

Result<std::vector<ListFileMatchStatesRow>> FileItemQueries::list_file_match_states(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).query_all<ListFileMatchStatesRow>(
      ctx, "SELECT id, library_id, match_status FROM media_files WHERE id IN (/*IDS*/)", Ids(ids));
}

// The inner joins give one row per linked episode, so a file holding two episodes appears twice
// and an unlinked one not at all.
Result<std::vector<ListFilesEpisodesRow>> FileItemQueries::list_files_episodes(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).query_all<ListFilesEpisodesRow>(
      ctx,
      "SELECT ef.media_file_id, s.title, se.number, e.number, e.title FROM episode_files ef "
      "JOIN episodes e ON e.id = ef.episode_id JOIN seasons se ON se.id = e.season_id "
      "JOIN shows s ON s.id = e.show_id WHERE ef.media_file_id IN (/*IDS*/) "
      "ORDER BY ef.media_file_id, se.number, e.number",
      Ids(ids));
}

Result<std::vector<ListMovieTitlesByIDsRow>> FileItemQueries::list_movie_titles_by_ids(
    const Context& ctx, std::span<const int64_t> ids) const {
  return self(this).query_all<ListMovieTitlesByIDsRow>(
      ctx, "SELECT id, title, year FROM movies WHERE id IN (/*IDS*/)", Ids(ids));
}

// Files already holding the requested value are still updated, restamped and counted. match_status
// is left alone.
Result<int64_t> FileItemQueries::set_media_files_ignored(const Context& ctx, int64_t ignored,
                                                         int64_t library_id,
                                                         std::span<const int64_t> ids) const {
  return self(this).exec_rows(
      ctx,
      "UPDATE media_files SET match_ignored = ?, "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE library_id = ? AND id IN (/*IDS*/)",
      ignored, library_id, Ids(ids));
}

}  // namespace vc::db

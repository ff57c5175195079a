/*
 * Reads what a title's page shows by joining episodes or movies to their media files, mostly
 * counting just those with status 'present'. Episodes and files are linked many to many through
 * episode_files, so a plain join gives one row per pair, and each query decides whether to keep
 * pairs or count distinct ids. Statements run through self(this), the query object this area
 * belongs to. Rows are read by column position, so a SELECT list and the row type it fills must
 * change together.
 */
#include "db/title_page_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {

// Both counts are subqueries per season, so a season without episodes still gets a row, with
// zeros. An episode with two present files counts once in the first, thanks to DISTINCT; the
// second counts flagged episodes whether or not they have a file.
Result<std::vector<ListShowSeasonsRow>> TitlePageQueries::list_show_seasons(const Context& ctx,
                                                                            int64_t show_id) const {
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT count(DISTINCT e.id) FROM episodes e "
      "JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE e.season_id = se.id), "
      "(SELECT count(*) FROM episodes e WHERE e.season_id = se.id AND e.file_named = 1) "
      "FROM seasons se WHERE se.show_id = ? ORDER BY se.number",
      season_columns("se"));
  return query_joined<ListShowSeasonsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListShowSeasonsRow> {
        ListShowSeasonsRow out;
        // scan_members moves col past the season's own columns: those fill 0 to 10, so
        // available_count is read at 11 and file_named_count at 12.
        int col = 0;
        TRY(detail::scan_members(row, col, out.season));
        TRY(detail::scan_value(row, col++, out.available_count));
        TRY(detail::scan_value(row, col, out.file_named_count));
        return out;
      },
      show_id);
}

// An aggregate without GROUP BY yields one row even when nothing matches, with NULL in each
// column. MAX over the comparison is 1 if at least one file has a non-empty hdr and 0 if none has.
// MAX(added_at) finds the latest time because the stored text sorts as time does.
Result<GetShowFileStatsRow> TitlePageQueries::get_show_file_stats(const Context& ctx,
                                                                  int64_t show_id) const {
  return self(this).query_one<GetShowFileStatsRow>(
      ctx,
      "SELECT MAX(f.added_at), MAX(f.height), MAX(f.hdr <> ''), SUM(f.size) FROM episodes e "
      "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.show_id = ? AND f.status = 'present'",
      show_id);
}

// Returns a count, not a list. DISTINCT is needed because a file holding two episodes appears
// twice in the join.
Result<int64_t> TitlePageQueries::list_show_files(const Context& ctx, int64_t show_id) const {
  return self(this).query_one<int64_t>(ctx,
                                       "SELECT count(DISTINCT f.id) FROM episodes e "
                                       "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
                                       "CROSS JOIN media_files f ON f.id = ef.media_file_id "
                                       "WHERE e.show_id = ? AND f.status = 'present'",
                                       show_id);
}

// Gives one row per episode and file pair, so a double episode's file comes back twice under
// different episode ids. There is no ORDER BY; callers can't rely on an order.
Result<std::vector<ListShowFileRefsRow>> TitlePageQueries::list_show_file_refs(
    const Context& ctx, int64_t show_id) const {
  return self(this).query_all<ListShowFileRefsRow>(
      ctx,
      "SELECT e.id, e.season_id, f.id, f.path, f.height, f.size, f.hdr, f.added_at "
      "FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.show_id = ? AND f.status = 'present'",
      show_id);
}

// Has no status filter, unlike the other file queries here, so the status in media_file tells
// present from missing.
Result<std::vector<ListSeasonFilesRow>> TitlePageQueries::list_season_files(
    const Context& ctx, int64_t season_id) const {
  static const std::string sql = fmt::format(
      "SELECT e.id, {} FROM episodes e JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id WHERE e.season_id = ? ORDER BY f.path",
      media_file_columns("f"));
  return query_joined<ListSeasonFilesRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListSeasonFilesRow> {
        ListSeasonFilesRow out;
        int col = 0;
        TRY(detail::scan_value(row, col++, out.episode_id));
        TRY(detail::scan_members(row, col, out.media_file));
        return out;
      },
      season_id);
}

// The IDS marker stands where the list passed as Ids goes; an empty span gives an empty result.
// INDEXED BY makes SQLite refuse the statement if that index is gone or unusable, instead of
// scanning the table, so renaming the index breaks this query.
Result<std::vector<ListMovieFileRefsRow>> TitlePageQueries::list_movie_file_refs(
    const Context& ctx, std::span<const int64_t> movie_ids) const {
  return self(this).query_all<ListMovieFileRefsRow>(
      ctx,
      "SELECT movie_id, id, path, height FROM media_files INDEXED BY media_files_movie_idx "
      "WHERE movie_id IN (/*IDS*/) AND status = 'present'",
      Ids(movie_ids));
}

// EXISTS stops at the first present file and keeps one row per movie however many files it has.
// The same TMDB id can occur in several libraries, hence a list.
Result<std::vector<Movie>> TitlePageQueries::list_movies_by_tmdb(const Context& ctx,
                                                                 int64_t tmdb_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM movies m INDEXED BY movies_tmdb_idx WHERE m.tmdb_id = ? AND EXISTS "
      "(SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present') "
      "ORDER BY m.library_id, m.id",
      movie_columns("m"));
  return self(this).query_all<Movie>(ctx, sql, tmdb_id);
}

// A show has no files of its own, so the probe goes through its episodes; the CROSS JOINs hold
// SQLite to the order episode, link, file.
Result<std::vector<Show>> TitlePageQueries::list_shows_by_tmdb(const Context& ctx,
                                                               int64_t tmdb_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM shows s INDEXED BY shows_tmdb_idx WHERE s.tmdb_id = ? AND EXISTS "
      "(SELECT 1 FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.show_id = s.id AND f.status = 'present') ORDER BY s.library_id, s.id",
      show_columns("s"));
  return self(this).query_all<Show>(ctx, sql, tmdb_id);
}

}  // namespace vc::db

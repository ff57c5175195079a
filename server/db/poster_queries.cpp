/*
 * Writes the choices made by hand on movies, shows and seasons to SQLite and reads them back. The
 * three poster setters share one UPDATE, built by set_poster_sql, which keeps TMDB's poster beside
 * the chosen one and returns the changed row. The history setters write a separate copy in
 * history_items, which the poster statements don't name, so a caller that wants both in step must
 * run both.
 */
#include "db/poster_queries.h"

#include <fmt/format.h>

#include "db/queries.h"

namespace vc::db {
namespace {

// Every right-hand side reads the row as it was before the update.
std::string set_poster_sql(std::string_view table, bool has_updated_at, std::string columns) {
  // The old poster_source decides what is saved, the new one (?1) what is shown. Take a row with
  // path /A.jpg and source ''. Choosing 'upload' with /U.jpg saves /A.jpg in poster_tmdb and shows
  // /U.jpg. Choosing 'url' with /V.jpg next leaves poster_tmdb alone, since the path is no longer
  // TMDB's. Source '' then brings /A.jpg back. Without the middle case for poster_path, '' on a
  // row with no choice would show whatever poster_tmdb held before.
  return fmt::format(
      "UPDATE {0} SET "
      "poster_tmdb = CASE WHEN poster_source = '' THEN poster_path ELSE poster_tmdb END, "
      "poster_path = CASE WHEN ?1 <> '' THEN ?2 WHEN poster_source = '' THEN poster_path "
      "ELSE poster_tmdb END, poster_source = ?1{1} WHERE id = ?3 RETURNING {2}",
      table, has_updated_at ? ", updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')" : "", columns);
}

}  // namespace

Result<Movie> PosterQueries::set_movie_poster(const Context& ctx, std::string_view source,
                                              std::optional<std::string_view> path,
                                              int64_t movie_id) const {
  // Built once, on the first call. The arguments after sql fill ?1, ?2 and ?3 in that order. An id
  // that matches no row comes back as kNoRows.
  static const std::string sql = set_poster_sql("movies", true, movie_columns(""));
  return self(this).query_one<Movie>(ctx, sql, source, path, movie_id);
}

Result<Show> PosterQueries::set_show_poster(const Context& ctx, std::string_view source,
                                            std::optional<std::string_view> path,
                                            int64_t show_id) const {
  static const std::string sql = set_poster_sql("shows", true, show_columns(""));
  return self(this).query_one<Show>(ctx, sql, source, path, show_id);
}

Result<Season> PosterQueries::set_season_poster(const Context& ctx, std::string_view source,
                                                std::optional<std::string_view> path,
                                                int64_t season_id) const {
  // False leaves updated_at out of the statement, so this one sets no change time on the season.
  static const std::string sql = set_poster_sql("seasons", false, season_columns(""));
  return self(this).query_one<Season>(ctx, sql, source, path, season_id);
}

Result<int64_t> PosterQueries::set_movie_history_poster(const Context& ctx,
                                                        std::string_view poster_path,
                                                        int64_t movie_id) const {
  return self(this).exec_rows(ctx, "UPDATE history_items SET poster_path = ? WHERE movie_id = ?",
                              poster_path, movie_id);
}

Result<int64_t> PosterQueries::set_show_history_poster(const Context& ctx,
                                                       std::string_view poster_path,
                                                       int64_t show_id) const {
  return self(this).exec_rows(ctx, "UPDATE history_items SET poster_path = ? WHERE show_id = ?",
                              poster_path, show_id);
}

Result<std::vector<std::optional<std::string>>> PosterQueries::list_custom_posters(
    const Context& ctx) const {
  // UNION drops duplicates across the three tables, so a picture shared by a movie and a show
  // comes once. Rows with source 'tmdb' are choices too, but their picture was neither uploaded
  // nor fetched from a URL.
  return self(this).query_all<std::optional<std::string>>(
      ctx,
      "SELECT poster_path FROM movies WHERE poster_source IN ('upload', 'url') UNION "
      "SELECT poster_path FROM shows WHERE poster_source IN ('upload', 'url') UNION "
      "SELECT poster_path FROM seasons WHERE poster_source IN ('upload', 'url')");
}

Result<int64_t> PosterQueries::set_movie_sort_title(const Context& ctx, std::string_view sort_title,
                                                    int64_t movie_id) const {
  // SQLite counts matched rows, so writing the same sort title again still gives 1 and moves
  // updated_at.
  return self(this).exec_rows(ctx,
                              "UPDATE movies SET sort_title = ?, "
                              "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                              sort_title, movie_id);
}

Result<int64_t> PosterQueries::set_show_sort_title(const Context& ctx, std::string_view sort_title,
                                                   int64_t show_id) const {
  return self(this).exec_rows(ctx,
                              "UPDATE shows SET sort_title = ?, "
                              "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?",
                              sort_title, show_id);
}

Result<std::vector<ListMovieSortTitlesRow>> PosterQueries::list_movie_sort_titles(
    const Context& ctx) const {
  // INDEXED BY makes SQLite refuse the statement if that index is gone or can't serve it, so a
  // schema change to the index must be matched here. There is no ORDER BY: callers can't count on
  // an order.
  return self(this).query_all<ListMovieSortTitlesRow>(
      ctx,
      "SELECT id, sort_title FROM movies INDEXED BY movies_sort_title_idx WHERE sort_title <> ''");
}

Result<std::vector<ListShowSortTitlesRow>> PosterQueries::list_show_sort_titles(
    const Context& ctx) const {
  return self(this).query_all<ListShowSortTitlesRow>(
      ctx,
      "SELECT id, sort_title FROM shows INDEXED BY shows_sort_title_idx WHERE sort_title <> ''");
}

}  // namespace vc::db

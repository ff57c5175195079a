/*
 * Holds the statements that write and read movies, shows, seasons, episodes and the links from
 * episodes to files. Shared column lists keep each SELECT and RETURNING in the order in which rows
 * are read back, and the functions that add a table alias serve joins here and in other query
 * areas. Upserts refresh the metadata of an existing row under its key and return the row as
 * stored. The paged lists and their counts repeat the same filters for presence and viewer, and
 * these have to stay in step.
 */
#include "db/title_queries.h"

#include <fmt/format.h>

#include "db/browse_queries.h"
#include "db/queries.h"

namespace vc::db {
namespace {

// Writes the same text form as format_time, so times set by SQLite and by the program compare
// correctly as text.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// Puts the alias before each name in a comma-separated list: "id, title" with "m" becomes "m.id,
// m.title", and an empty alias just leaves the names bare. The split is at every comma, so a list
// may hold plain column names but no expression with a comma inside.
std::string prefixed(std::string_view columns, std::string_view alias) {
  std::string out;
  for (std::string_view rest = columns; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view col = rest.substr(0, comma);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += fmt::format("{}.", alias);
    out += col;
    // The last name has no comma after it. Without this check npos + 1 would wrap to 0, rest would
    // stay the same text, and the loop would never end.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return out;
}

// Rows are filled by position, so the order here must follow the members of Movie. A column added
// in one place alone shifts the values after it into the wrong members. The same holds for the
// three lists below.
constexpr std::string_view kMovieColumns =
    "id, library_id, tmdb_id, imdb_id, title, original_title, year, release_date, overview, "
    "tagline, runtime_min, genres, rating, poster_path, backdrop_path, created_at, updated_at, "
    "credits, content_rating, trailers, trailers_checked_at, poster_tmdb, poster_source, "
    "collection_id, collection_name, related_checked_at, crew, cast_checked_at, sort_title, "
    "rating_votes";
constexpr std::string_view kShowColumns =
    "id, library_id, tmdb_id, title, original_title, year, first_air_date, overview, status, "
    "genres, rating, poster_path, backdrop_path, created_at, updated_at, last_air_date, "
    "next_air_date, credits, content_rating, poster_tmdb, poster_source, related_checked_at, "
    "crew, cast_checked_at, sort_title, rating_votes";
constexpr std::string_view kSeasonColumns =
    "id, show_id, number, name, overview, air_date, poster_path, episode_count, poster_tmdb, "
    "poster_source, file_named";
constexpr std::string_view kEpisodeColumns =
    "id, season_id, show_id, number, title, overview, air_date, still_path, runtime_min, rating, "
    "file_named";

}  // namespace

std::string movie_columns(std::string_view alias) {
  return prefixed(kMovieColumns, alias);
}
std::string show_columns(std::string_view alias) {
  return prefixed(kShowColumns, alias);
}
std::string season_columns(std::string_view alias) {
  return prefixed(kSeasonColumns, alias);
}
std::string episode_columns(std::string_view alias) {
  return prefixed(kEpisodeColumns, alias);
}

// The conflict target needs a unique index on (library_id, tmdb_id). In the update, excluded is
// the new row and movies the one already stored, so the CASE looks at the stored poster_source.
// Columns not named there, such as created_at, crew, sort_title and the collection, keep their
// values on a refresh.
Result<Movie> TitleQueries::upsert_movie(const Context& ctx, const UpsertMovieParams& p) const {
  // The poster an admin chose (poster_source not empty) stays in poster_path;
  // TMDB's latest is always kept in poster_tmdb beside it.
  static const std::string sql = fmt::format(
      "INSERT INTO movies (library_id, tmdb_id, imdb_id, title, original_title, year, "
      "release_date, overview, tagline, runtime_min, genres, rating, poster_path, backdrop_path, "
      "credits, content_rating, trailers, trailers_checked_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
      "ON CONFLICT (library_id, tmdb_id) DO UPDATE SET imdb_id = excluded.imdb_id, "
      "title = excluded.title, original_title = excluded.original_title, year = excluded.year, "
      "release_date = excluded.release_date, overview = excluded.overview, "
      "tagline = excluded.tagline, runtime_min = excluded.runtime_min, genres = excluded.genres, "
      "rating = excluded.rating, backdrop_path = excluded.backdrop_path, "
      "credits = excluded.credits, content_rating = excluded.content_rating, "
      "trailers = excluded.trailers, trailers_checked_at = excluded.trailers_checked_at, "
      "poster_tmdb = excluded.poster_path, "
      "poster_path = CASE WHEN movies.poster_source = '' THEN excluded.poster_path "
      "ELSE movies.poster_path END, updated_at = {} RETURNING {}",
      kNow, kMovieColumns);
  // Values bind by position, from ?1 for library_id to ?18 for trailers_checked_at. A new column
  // needs the same place in the INSERT list and here, and its own line in the update part.
  return self(this).query_one<Movie>(
      ctx, sql, p.library_id, p.tmdb_id, p.imdb_id, p.title, p.original_title, p.year,
      p.release_date, p.overview, p.tagline, p.runtime_min, p.genres, p.rating, p.poster_path,
      p.backdrop_path, p.credits, p.content_rating, p.trailers, p.trailers_checked_at);
}

Result<Movie> TitleQueries::get_movie(const Context& ctx, int64_t id) const {
  static const std::string sql = fmt::format("SELECT {} FROM movies WHERE id = ?", kMovieColumns);
  return self(this).query_one<Movie>(ctx, sql, id);
}

// Lists the movies of a library that have a present file and that the viewer may see. With offset
// 100 and limit 100 it gives the 101st to 200th title. The outer ORDER BY repeats the inner one
// because SQL does not promise that a join keeps the order of the page. The 2 given to
// viewer_visible is the number of the viewer's parameter, so the order of the bound values is part
// of the contract.
Result<std::vector<ListMoviesRow>> TitleQueries::list_movies(const Context& ctx, int64_t library_id,
                                                             int64_t viewer, int64_t offset,
                                                             int64_t limit) const {
  // The page is chosen over ids and titles alone, and only its 100 rows are
  // read whole: the title sort has no index and covers the whole library.
  static const std::string sql = fmt::format(
      "WITH page AS (SELECT m.id, m.title FROM movies m WHERE m.library_id = ?1 "
      "AND EXISTS (SELECT 1 FROM media_files f WHERE f.movie_id = m.id AND f.status = 'present') "
      "AND {} ORDER BY m.title COLLATE NOCASE LIMIT ?4 OFFSET ?3) "
      "SELECT {}, (SELECT count(*) FROM media_files f WHERE f.movie_id = m.id "
      "AND f.status = 'present') FROM page p JOIN movies m ON m.id = p.id "
      "ORDER BY p.title COLLATE NOCASE",
      viewer_visible(2, "movie", "m.id"), movie_columns("m"));
  return query_joined<ListMoviesRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListMoviesRow> {
        ListMoviesRow out;
        // The 30 movie columns take positions 0 to 29, which leaves col at 30 for the count.
        int col = 0;
        TRY(detail::scan_members(row, col, out.movie));
        TRY(detail::scan_value(row, col, out.file_count));
        return out;
      },
      library_id, viewer, offset, limit);
}

// Uses the same conditions as list_movies, without the page. If one changes and the other does
// not, the total no longer fits the pages.
Result<int64_t> TitleQueries::count_movies(const Context& ctx, int64_t library_id,
                                           int64_t viewer) const {
  static const std::string sql = fmt::format(
      "SELECT count(*) FROM movies m WHERE m.library_id = ?1 AND EXISTS (SELECT 1 FROM "
      "media_files f WHERE f.movie_id = m.id AND f.status = 'present') AND {}",
      viewer_visible(2, "movie", "m.id"));
  return self(this).query_one<int64_t>(ctx, sql, library_id, viewer);
}

// Returns files of every status. SQL equality with NULL is not true, so an absent movie_id bound
// as NULL selects nothing, not the files that have no movie.
Result<std::vector<MediaFile>> TitleQueries::list_movie_files(
    const Context& ctx, std::optional<int64_t> movie_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM media_files WHERE movie_id = ? ORDER BY path", kMediaFileColumns);
  return self(this).query_all<MediaFile>(ctx, sql, movie_id);
}

// An id that matches no row deletes nothing, which SQL does not treat as an error.
Status TitleQueries::delete_movie(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM movies WHERE id = ?", id);
}

// Works as upsert_movie does, with 16 values. If the stored poster_source is empty, a new poster
// lands in both poster_path and poster_tmdb; otherwise only poster_tmdb changes and the chosen
// poster stays on display.
Result<Show> TitleQueries::upsert_show(const Context& ctx, const UpsertShowParams& p) const {
  static const std::string sql = fmt::format(
      "INSERT INTO shows (library_id, tmdb_id, title, original_title, year, first_air_date, "
      "overview, status, genres, rating, poster_path, backdrop_path, last_air_date, "
      "next_air_date, credits, content_rating) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
      "ON CONFLICT (library_id, tmdb_id) DO UPDATE SET title = excluded.title, "
      "original_title = excluded.original_title, year = excluded.year, "
      "first_air_date = excluded.first_air_date, overview = excluded.overview, "
      "status = excluded.status, genres = excluded.genres, rating = excluded.rating, "
      "backdrop_path = excluded.backdrop_path, last_air_date = excluded.last_air_date, "
      "next_air_date = excluded.next_air_date, credits = excluded.credits, "
      "content_rating = excluded.content_rating, poster_tmdb = excluded.poster_path, "
      "poster_path = CASE WHEN shows.poster_source = '' THEN excluded.poster_path "
      "ELSE shows.poster_path END, updated_at = {} RETURNING {}",
      kNow, kShowColumns);
  return self(this).query_one<Show>(ctx, sql, p.library_id, p.tmdb_id, p.title, p.original_title,
                                    p.year, p.first_air_date, p.overview, p.status, p.genres,
                                    p.rating, p.poster_path, p.backdrop_path, p.last_air_date,
                                    p.next_air_date, p.credits, p.content_rating);
}

Result<Show> TitleQueries::get_show(const Context& ctx, int64_t id) const {
  static const std::string sql = fmt::format("SELECT {} FROM shows WHERE id = ?", kShowColumns);
  return self(this).query_one<Show>(ctx, sql, id);
}

// The pair is the conflict key of upsert_show, so at most one show can match.
Result<Show> TitleQueries::get_show_by_tmdb(const Context& ctx, int64_t library_id,
                                            int64_t tmdb_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM shows WHERE library_id = ? AND tmdb_id = ?", kShowColumns);
  return self(this).query_one<Show>(ctx, sql, library_id, tmdb_id);
}

// Finds a show by a file already linked to it, with the folder given as a half-open range of
// paths. For instance, "/tv/Show/" to "/tv/Show0" covers everything below that folder, because '0'
// is the character right after '/'. Missing files count too, as status is not checked. LIMIT 1
// suffices to name a show, but with no ORDER BY it is open which one is returned if the folder's
// files belong to several.
Result<Show> TitleQueries::get_show_for_folder(const Context& ctx, std::string_view from,
                                               std::string_view to, int64_t library_id) const {
  // CROSS JOIN keeps the path range on the unique index as the outer loop.
  static const std::string sql = fmt::format(
      "SELECT {} FROM media_files f CROSS JOIN episode_files ef ON ef.media_file_id = f.id "
      "CROSS JOIN episodes e ON e.id = ef.episode_id CROSS JOIN shows s ON s.id = e.show_id "
      "WHERE f.path >= ?1 AND f.path < ?2 AND s.library_id = ?3 LIMIT 1",
      show_columns("s"));
  return self(this).query_one<Show>(ctx, sql, from, to, library_id);
}

// Visibility is tested per episode, not per show: a show appears if at least one episode is both
// visible to the viewer and has a present file. The same test, {0}, is used again in the count, so
// episode_count covers only what this viewer may see and is at least 1 for a listed show. DISTINCT
// keeps an episode with two files from counting twice.
Result<std::vector<ListShowsRow>> TitleQueries::list_shows(const Context& ctx, int64_t library_id,
                                                           int64_t viewer, int64_t offset,
                                                           int64_t limit) const {
  // The present-file probe runs episode → link → file (CROSS JOIN): left to
  // itself, an unanalysed planner starts from every present file.
  static const std::string sql = fmt::format(
      "WITH page AS (SELECT s.id, s.title FROM shows s WHERE s.library_id = ?1 "
      "AND EXISTS (SELECT 1 FROM episodes e CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE e.show_id = s.id AND {0}) ORDER BY s.title COLLATE NOCASE LIMIT ?4 OFFSET ?3) "
      "SELECT {1}, (SELECT count(DISTINCT e.id) FROM episodes e "
      "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE e.show_id = s.id AND {0}) FROM page p JOIN shows s ON s.id = p.id "
      "ORDER BY p.title COLLATE NOCASE",
      viewer_visible(2, "episode", "e.id"), show_columns("s"));
  return query_joined<ListShowsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListShowsRow> {
        ListShowsRow out;
        // The show fills positions 0 to 25, and the count follows at 26.
        int col = 0;
        TRY(detail::scan_members(row, col, out.show));
        TRY(detail::scan_value(row, col, out.episode_count));
        return out;
      },
      library_id, viewer, offset, limit);
}

// The join yields a row for each episode and file pair, so a show with ten present episodes would
// count ten times without DISTINCT. The filters mirror those of list_shows, which keeps the total
// in line with its pages.
Result<int64_t> TitleQueries::count_shows(const Context& ctx, int64_t library_id,
                                          int64_t viewer) const {
  static const std::string sql = fmt::format(
      "SELECT count(DISTINCT s.id) FROM shows s "
      "CROSS JOIN episodes e ON e.show_id = s.id "
      "CROSS JOIN episode_files ef ON ef.episode_id = e.id "
      "CROSS JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE s.library_id = ?1 AND {}",
      viewer_visible(2, "episode", "e.id"));
  return self(this).query_one<int64_t>(ctx, sql, library_id, viewer);
}

Status TitleQueries::delete_show(const Context& ctx, int64_t id) const {
  return self(this).exec(ctx, "DELETE FROM shows WHERE id = ?", id);
}

// Keyed by show and number. The update sets file_named back to 0, so a season flagged before loses
// the flag once it is written here. The poster follows the same rule as for movies and shows: a
// non-empty poster_source protects poster_path.
Result<Season> TitleQueries::upsert_season(const Context& ctx, const UpsertSeasonParams& p) const {
  static const std::string sql = fmt::format(
      "INSERT INTO seasons (show_id, number, name, overview, air_date, poster_path, "
      "episode_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (show_id, number) DO UPDATE SET name = excluded.name, "
      "overview = excluded.overview, air_date = excluded.air_date, "
      "episode_count = excluded.episode_count, poster_tmdb = excluded.poster_path, "
      "poster_path = CASE WHEN seasons.poster_source = '' THEN excluded.poster_path "
      "ELSE seasons.poster_path END, file_named = 0 RETURNING {}",
      kSeasonColumns);
  return self(this).query_one<Season>(ctx, sql, p.show_id, p.number, p.name, p.overview, p.air_date,
                                      p.poster_path, p.episode_count);
}

Result<Season> TitleQueries::get_season(const Context& ctx, int64_t id) const {
  static const std::string sql = fmt::format("SELECT {} FROM seasons WHERE id = ?", kSeasonColumns);
  return self(this).query_one<Season>(ctx, sql, id);
}

// Show and number are the conflict key of upsert_season, so there is at most one match.
Result<Season> TitleQueries::get_season_by_number(const Context& ctx, int64_t show_id,
                                                  int64_t number) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM seasons WHERE show_id = ? AND number = ?", kSeasonColumns);
  return self(this).query_one<Season>(ctx, sql, show_id, number);
}

// Like list_show_seasons but without the count of flagged episodes. Seasons with nothing available
// are still listed, with a count of 0.
Result<std::vector<ListSeasonsRow>> TitleQueries::list_seasons(const Context& ctx,
                                                               int64_t show_id) const {
  static const std::string sql = fmt::format(
      "SELECT {}, (SELECT count(DISTINCT e.id) FROM episodes e "
      "JOIN episode_files ef ON ef.episode_id = e.id "
      "JOIN media_files f ON f.id = ef.media_file_id AND f.status = 'present' "
      "WHERE e.season_id = se.id) FROM seasons se WHERE se.show_id = ? ORDER BY se.number",
      season_columns("se"));
  return query_joined<ListSeasonsRow>(
      self(this).db(), ctx, sql,
      [](const Row& row) -> Result<ListSeasonsRow> {
        ListSeasonsRow out;
        int col = 0;
        TRY(detail::scan_members(row, col, out.season));
        TRY(detail::scan_value(row, col, out.available_count));
        return out;
      },
      show_id);
}

// Keyed by season and number, so writing a number again refreshes that episode and keeps its id
// and its file links. It clears file_named as upsert_season does. The still picture has no chosen
// variant, so the new still_path replaces the old one each time, even when it is empty.
Result<Episode> TitleQueries::upsert_episode(const Context& ctx,
                                             const UpsertEpisodeParams& p) const {
  // show_id is not in the update: an episode never moves to another show.
  static const std::string sql = fmt::format(
      "INSERT INTO episodes (season_id, show_id, number, title, overview, air_date, still_path, "
      "runtime_min, rating) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT (season_id, number) DO UPDATE SET title = excluded.title, "
      "overview = excluded.overview, air_date = excluded.air_date, "
      "still_path = excluded.still_path, runtime_min = excluded.runtime_min, "
      "rating = excluded.rating, file_named = 0 RETURNING {}",
      kEpisodeColumns);
  return self(this).query_one<Episode>(ctx, sql, p.season_id, p.show_id, p.number, p.title,
                                       p.overview, p.air_date, p.still_path, p.runtime_min,
                                       p.rating);
}

Result<Episode> TitleQueries::get_episode(const Context& ctx, int64_t id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM episodes WHERE id = ?", kEpisodeColumns);
  return self(this).query_one<Episode>(ctx, sql, id);
}

Result<Episode> TitleQueries::get_episode_by_number(const Context& ctx, int64_t season_id,
                                                    int64_t number) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM episodes WHERE season_id = ? AND number = ?", kEpisodeColumns);
  return self(this).query_one<Episode>(ctx, sql, season_id, number);
}

// Includes episodes without a file; list_season_episode_files tells which ones have any.
Result<std::vector<Episode>> TitleQueries::list_season_episodes(const Context& ctx,
                                                                int64_t season_id) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM episodes WHERE season_id = ? ORDER BY number", kEpisodeColumns);
  return self(this).query_all<Episode>(ctx, sql, season_id);
}

// Compares the date as exact text, so the argument must be written just as air_date is stored. The
// result is a list because several episodes can share a day, also across seasons, and number alone
// decides the order. An absent date bound as NULL matches nothing, not the undated episodes.
Result<std::vector<Episode>> TitleQueries::list_show_episodes_by_air_date(
    const Context& ctx, int64_t show_id, std::optional<std::string_view> air_date) const {
  static const std::string sql =
      fmt::format("SELECT {} FROM episodes WHERE show_id = ? AND air_date = ? ORDER BY number",
                  kEpisodeColumns);
  return self(this).query_all<Episode>(ctx, sql, show_id, air_date);
}

// Selects two ids, the episode's first and the file's last, and only their position tells them
// apart. Episodes without a link are left out, while missing files stay in with their status.
Result<std::vector<ListSeasonEpisodeFilesRow>> TitleQueries::list_season_episode_files(
    const Context& ctx, int64_t season_id) const {
  return self(this).query_all<ListSeasonEpisodeFilesRow>(
      ctx,
      "SELECT e.id, f.path, f.status, f.id FROM episodes e "
      "JOIN episode_files ef ON ef.episode_id = e.id JOIN media_files f ON f.id = ef.media_file_id "
      "WHERE e.season_id = ? ORDER BY f.path",
      season_id);
}

// OR IGNORE turns linking the same pair twice into a quiet no-op, so a caller can repeat it
// freely. In SQLite it does not cover foreign keys: where they are enforced, an unknown id still
// fails.
Status TitleQueries::insert_episode_file(const Context& ctx, int64_t episode_id,
                                         int64_t media_file_id) const {
  return self(this).exec(
      ctx, "INSERT OR IGNORE INTO episode_files (episode_id, media_file_id) VALUES (?, ?)",
      episode_id, media_file_id);
}

// Drops the file's links to all of its episodes at once; the statement touches neither the file's
// row nor the episodes.
Status TitleQueries::delete_episode_files_for_file(const Context& ctx,
                                                   int64_t media_file_id) const {
  return self(this).exec(ctx, "DELETE FROM episode_files WHERE media_file_id = ?", media_file_id);
}

// A file that holds two episodes gives two ids, in no promised order, and an unlinked file gives
// an empty list.
Result<std::vector<int64_t>> TitleQueries::list_episode_ids_for_file(const Context& ctx,
                                                                     int64_t media_file_id) const {
  return self(this).query_all<int64_t>(
      ctx, "SELECT episode_id FROM episode_files WHERE media_file_id = ?", media_file_id);
}

}  // namespace vc::db

// Statements over the catalogue's titles: movies, shows, seasons, episodes
// and the links between episodes and their files. The metadata matcher is
// the only writer, through the four upserts, which keep what an admin chose
// (poster, sort title) and what other work filled in (collection, crew, cast
// check, related check, vote count).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"
#include "db/scan.h"

namespace vc::db {

// A whole movies row, in column order.
struct Movie {
  // 0 until the record is read from a row; an upsert of a title that exists already returns the id
  // it had.
  int64_t id = 0;
  int64_t library_id = 0;
  // Identifies the movie only together with library_id: the same number in two libraries means two
  // rows, and an upsert with a known pair updates the row in place.
  int64_t tmdb_id = 0;
  std::optional<std::string> imdb_id;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
  std::optional<std::string> release_date;
  std::string overview;
  std::optional<std::string> tagline;
  std::optional<int64_t> runtime_min;
  // A JSON array held as text, like credits, trailers and crew; the upsert parameters start it at
  // "[]".
  std::string genres;
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::string created_at;
  std::string updated_at;
  std::string credits;
  std::optional<std::string> content_rating;
  std::string trailers;
  // Comes from the upsert parameters, unlike related_checked_at and cast_checked_at, which an
  // upsert leaves as they are.
  std::optional<std::string> trailers_checked_at;
  // Stays empty after the first insert. A later upsert puts the incoming poster here whether or
  // not poster_path may change, so TMDB's latest is known beside a chosen one.
  std::optional<std::string> poster_tmdb;
  // Empty means nobody chose a poster, so an upsert may replace poster_path. With a choice
  // recorded, such as "upload" or "tmdb", poster_path stays.
  std::string poster_source;
  std::optional<int64_t> collection_id;
  std::optional<std::string> collection_name;
  std::optional<std::string> related_checked_at;
  std::string crew;
  std::optional<std::string> cast_checked_at;
  std::string sort_title;
  std::optional<int64_t> rating_votes;
};
// scan_members walks this list by position, so it must keep the order of the selected columns. A
// member missing here is never read and moves each later one onto the wrong column; two swapped
// members of one type, such as credits and trailers, would be filled wrongly without an error.
BOOST_DESCRIBE_STRUCT(Movie, (),
                      (id, library_id, tmdb_id, imdb_id, title, original_title, year, release_date,
                       overview, tagline, runtime_min, genres, rating, poster_path, backdrop_path,
                       created_at, updated_at, credits, content_rating, trailers,
                       trailers_checked_at, poster_tmdb, poster_source, collection_id,
                       collection_name, related_checked_at, crew, cast_checked_at, sort_title,
                       rating_votes))

// A whole shows row, in column order.
struct Show {
  int64_t id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
  std::optional<std::string> first_air_date;
  std::string overview;
  std::optional<std::string> status;
  std::string genres;
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_air_date;
  std::optional<std::string> next_air_date;
  std::string credits;
  std::optional<std::string> content_rating;
  std::optional<std::string> poster_tmdb;
  // Same rule as for movies: a non-empty value, also "tmdb", holds poster_path still while
  // poster_tmdb follows the refresh.
  std::string poster_source;
  std::optional<std::string> related_checked_at;
  std::string crew;
  std::optional<std::string> cast_checked_at;
  std::string sort_title;
  std::optional<int64_t> rating_votes;
};
// The order differs from Movie's: status comes before genres, and the last and next air dates sit
// after updated_at. Change it only together with show_columns.
BOOST_DESCRIBE_STRUCT(Show, (),
                      (id, library_id, tmdb_id, title, original_title, year, first_air_date,
                       overview, status, genres, rating, poster_path, backdrop_path, created_at,
                       updated_at, last_air_date, next_air_date, credits, content_rating,
                       poster_tmdb, poster_source, related_checked_at, crew, cast_checked_at,
                       sort_title, rating_votes))

// A whole seasons row, in column order.
struct Season {
  int64_t id = 0;
  int64_t show_id = 0;
  int64_t number = 0;
  std::string name;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<std::string> poster_path;
  // The number the matcher handed in, not a count of episode rows; ListSeasonsRow::available_count
  // tells how many can be played.
  int64_t episode_count = 0;
  std::optional<std::string> poster_tmdb;
  std::string poster_source;
  // 1 marks a season made from a file name. An upsert with TMDB's data sets it back to 0 and keeps
  // the id, so episodes that refer to the season stay attached.
  int64_t file_named = 0;
};
BOOST_DESCRIBE_STRUCT(Season, (),
                      (id, show_id, number, name, overview, air_date, poster_path, episode_count,
                       poster_tmdb, poster_source, file_named))

// A whole episodes row, in column order.
struct Episode {
  int64_t id = 0;
  int64_t season_id = 0;
  // Repeats the season's show so that queries can go from episode to show without a join through
  // seasons. An upsert that finds the episode already there leaves this value alone.
  int64_t show_id = 0;
  int64_t number = 0;
  std::string title;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<std::string> still_path;
  std::optional<int64_t> runtime_min;
  std::optional<double> rating;
  // As in Season: 1 for an episode named after its file, 0 once an upsert has brought TMDB's data.
  int64_t file_named = 0;
};
BOOST_DESCRIBE_STRUCT(Episode, (),
                      (id, season_id, show_id, number, title, overview, air_date, still_path,
                       runtime_min, rating, file_named))

// A whole row followed by further columns: not a flat record, so it is read
// with query_joined below.
struct ListMoviesRow {
  // The whole row is read first and the extra column after it. Movie has 30 described members, so
  // scan_members started at column 0 leaves col at 30, where the count is.
  Movie movie;
  int64_t file_count = 0;
};
struct ListShowsRow {
  Show show;
  // Episodes with a present file, each counted once: an episode with two present files adds one,
  // an episode whose only file is missing adds nothing.
  int64_t episode_count = 0;
};

struct ListSeasonsRow {
  Season season;
  int64_t available_count = 0;  // episodes with a present file
};

struct ListSeasonEpisodeFilesRow {
  // One row for each link, so an episode with two files comes twice. Files that are missing are
  // returned too, which is why the status is part of the row.
  int64_t episode_id = 0;
  std::string path;
  std::string status;
  int64_t file_id = 0;
};
BOOST_DESCRIBE_STRUCT(ListSeasonEpisodeFilesRow, (), (episode_id, path, status, file_id))

struct UpsertMovieParams {
  // Holds only what the matcher may write. The poster source, sort title, collection, crew, vote
  // count and the cast and related checks have no field here, so a refresh cannot pass a value for
  // them.
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::optional<std::string> imdb_id;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
  std::optional<std::string> release_date;
  std::string overview;
  std::optional<std::string> tagline;
  std::optional<int64_t> runtime_min;
  // An empty array rather than an empty string, so a caller that sets nothing still stores valid
  // JSON.
  std::string genres = "[]";
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::string credits = "[]";
  // An empty value clears what is stored; the older rating is not kept when TMDB stops giving one.
  std::optional<std::string> content_rating;
  std::string trailers = "[]";
  std::optional<std::string> trailers_checked_at;
};

struct UpsertShowParams {
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<std::string> original_title;
  std::optional<int64_t> year;
  std::optional<std::string> first_air_date;
  std::string overview;
  std::optional<std::string> status;
  std::string genres = "[]";
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> last_air_date;
  std::optional<std::string> next_air_date;
  std::string credits = "[]";
  std::optional<std::string> content_rating;
};

struct UpsertSeasonParams {
  int64_t show_id = 0;
  // Together with show_id this finds the season to update.
  int64_t number = 0;
  std::string name;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<std::string> poster_path;
  int64_t episode_count = 0;
};

struct UpsertEpisodeParams {
  int64_t season_id = 0;
  // Used when the episode is new. If season_id and number match an existing episode, its stored
  // show_id wins over this one.
  int64_t show_id = 0;
  int64_t number = 0;
  std::string title;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<std::string> still_path;
  std::optional<int64_t> runtime_min;
  std::optional<double> rating;
};

// Keeps no state of its own: each method is const and takes the context to run under. Results
// carry a value or an error; a look-up such as get_episode reports a row that is not there as
// kNoRows, not as an empty record.
class TitleQueries {
 public:
  // Returns the row as stored after the write, so the caller gets the id and the kept choices
  // without a second read. An update moves updated_at and leaves created_at.
  Result<Movie> upsert_movie(const Context& ctx, const UpsertMovieParams& p) const;
  Result<Movie> get_movie(const Context& ctx, int64_t id) const;
  // Movies with a present file, ordered by title (ASCII case folded); viewer
  // 0 lists all, a user id only the titles visible to that person.
  Result<std::vector<ListMoviesRow>> list_movies(const Context& ctx, int64_t library_id,
                                                 int64_t viewer, int64_t offset,
                                                 int64_t limit) const;
  // Takes the same library and viewer as list_movies and counts what that would list without
  // paging, so the two conditions must change together.
  Result<int64_t> count_movies(const Context& ctx, int64_t library_id, int64_t viewer) const;
  // No movie id gives an empty list, not the files that belong to no movie.
  Result<std::vector<MediaFile>> list_movie_files(const Context& ctx,
                                                  std::optional<int64_t> movie_id) const;
  Status delete_movie(const Context& ctx, int64_t id) const;

  Result<Show> upsert_show(const Context& ctx, const UpsertShowParams& p) const;
  Result<Show> get_show(const Context& ctx, int64_t id) const;
  // Needs the library as well, since a TMDB id may occur in several libraries.
  Result<Show> get_show_by_tmdb(const Context& ctx, int64_t library_id, int64_t tmdb_id) const;
  // A show of the library with an episode linked to a file in [from, to).
  Result<Show> get_show_for_folder(const Context& ctx, std::string_view from, std::string_view to,
                                   int64_t library_id) const;
  // Leaves out shows without a present file. For a viewer other than 0, one visible episode is
  // enough to bring in its show.
  Result<std::vector<ListShowsRow>> list_shows(const Context& ctx, int64_t library_id,
                                               int64_t viewer, int64_t offset, int64_t limit) const;
  Result<int64_t> count_shows(const Context& ctx, int64_t library_id, int64_t viewer) const;
  // Takes the show's episodes and their file links with it; the media files themselves stay as
  // rows without a link.
  Status delete_show(const Context& ctx, int64_t id) const;

  Result<Season> upsert_season(const Context& ctx, const UpsertSeasonParams& p) const;
  Result<Season> get_season(const Context& ctx, int64_t id) const;
  Result<Season> get_season_by_number(const Context& ctx, int64_t show_id, int64_t number) const;
  // Seasons with no present file are listed too, with an available_count of 0, unlike shows in
  // list_shows.
  Result<std::vector<ListSeasonsRow>> list_seasons(const Context& ctx, int64_t show_id) const;

  Result<Episode> upsert_episode(const Context& ctx, const UpsertEpisodeParams& p) const;
  Result<Episode> get_episode(const Context& ctx, int64_t id) const;
  // The number is unique only inside a season, hence season_id and not show_id.
  Result<Episode> get_episode_by_number(const Context& ctx, int64_t season_id,
                                        int64_t number) const;
  Result<std::vector<Episode>> list_season_episodes(const Context& ctx, int64_t season_id) const;
  // Several episodes of one day come in order of their number. Without a date the result is empty,
  // even if the show has episodes with no air date.
  Result<std::vector<Episode>> list_show_episodes_by_air_date(
      const Context& ctx, int64_t show_id, std::optional<std::string_view> air_date) const;
  Result<std::vector<ListSeasonEpisodeFilesRow>> list_season_episode_files(const Context& ctx,
                                                                           int64_t season_id) const;
  // A link that exists already is skipped.
  Status insert_episode_file(const Context& ctx, int64_t episode_id, int64_t media_file_id) const;
  Status delete_episode_files_for_file(const Context& ctx, int64_t media_file_id) const;
  // A list because one file may be linked to more than one episode.
  Result<std::vector<int64_t>> list_episode_ids_for_file(const Context& ctx,
                                                         int64_t media_file_id) const;
};

// Column lists of the whole-row records, each name behind alias and a dot.
std::string movie_columns(std::string_view alias);
// Must name the columns in the order of the described members of Show, because they are read by
// position.
std::string show_columns(std::string_view alias);
std::string season_columns(std::string_view alias);
std::string episode_columns(std::string_view alias);

namespace detail {

// Reads the described members of rec from row, starting at column col.
template <class T>
Status scan_members(const Row& row, int& col, T& rec) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  // Starts as success; the loop reads nothing unless it is.
  Status st;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    // mp_for_each cannot be left early, so after a failure the remaining members are skipped by
    // this test. The first error is kept and rec stays partly filled.
    if (st) st = scan_value(row, col, rec.*member.pointer);
    // On success col ends just past the record, ready for the columns that follow: a Season read
    // from column 0 takes 0 to 10 and leaves 11.
    ++col;
  });
  return st;
}

}  // namespace detail

// Runs sql and builds each T with read(row) for records that hold a whole
// table row and further columns.
template <class T, class Read, class... A>
Result<std::vector<T>> query_joined(DBTX& db, const Context& ctx, std::string_view sql, Read read,
                                    const A&... args) {
  // Arguments are bound in the order given. The array is a named local so that it outlives the
  // loop over the rows.
  const std::array<Arg, sizeof...(A)> bound{Arg(args)...};
  auto rows = TRY(db.query_context(ctx, sql, bound));
  // Handed back only when all rows were read. An error from next() or read() returns at once and
  // drops the records gathered so far.
  std::vector<T> out;
  while (TRY(rows.next())) out.push_back(TRY(read(rows.row())));
  // Reached when next() reports the end; a query without rows gives an empty vector, not an error.
  return out;
}

}  // namespace vc::db

// Browse statements: movie and show cards with their file facts, library
// counts and sizes, and the recently added, released and aired rows. A title
// is available only while it has a present file. The statements that stop
// at a limit apply the viewer's limits themselves (viewer 0: none; otherwise
// the limited person's user id, and a title counts only when
// user_visible_titles holds it); the others return every row and leave
// limits to the caller.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/title_queries.h"
#include "db/value.h"

namespace vc::db {

// The ids of the media files the DVR wrote, as a statement of its own or a
// subquery: from the recordings (few, often none) to their files by path,
// without statistics on the recordings, as a server that never recorded has,
// the planner would otherwise start from every media file. Every place that
// leaves recordings out of the unmatched files reads them with this.
inline constexpr std::string_view kRecordingFileIds =
    "SELECT media_file_id FROM live_tv_recordings WHERE media_file_id IS NOT NULL UNION "
    "SELECT f.id FROM live_tv_recordings r CROSS JOIN media_files f ON f.path = r.path "
    "WHERE r.path IS NOT NULL";

// A movie card. added_at, max_height and has_hdr are as SQLite gives them.
struct TitleIdSpanRow {
  int64_t first_id = 0;
  int64_t last_id = 0;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(TitleIdSpanRow, (), (first_id, last_id, count))

struct ListMovieItemsRow {
  int64_t id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> release_date;
  std::string overview;
  std::optional<int64_t> runtime_min;
  std::string genres;
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> content_rating;
  int64_t file_count = 0;
  Value added_at;
  Value max_height;
  Value has_hdr;
  std::optional<double> total_size;
  std::optional<std::string> lead_source;
  std::optional<double> lead_value;
};
BOOST_DESCRIBE_STRUCT(ListMovieItemsRow, (),
                      (id, library_id, tmdb_id, title, year, release_date, overview, runtime_min,
                       genres, rating, poster_path, backdrop_path, content_rating, file_count,
                       added_at, max_height, has_hdr, total_size, lead_source, lead_value))
using ListRecentlyAddedMovieItemsRow = ListMovieItemsRow;
using ListRecentlyReleasedMovieItemsRow = ListMovieItemsRow;

// A show card; the aggregates run over (episode, present file) pairs.
struct ListShowItemsRow {
  int64_t id = 0;
  int64_t library_id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::string overview;
  std::optional<std::string> status;
  std::string genres;
  std::optional<double> rating;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> last_air_date;
  std::optional<std::string> next_air_date;
  std::optional<std::string> content_rating;
  int64_t episode_count = 0;
  Value added_at;
  Value max_height;
  Value has_hdr;
  std::optional<double> total_size;
  int64_t season_count = 0;  // seasons numbered above 0
  std::optional<std::string> lead_source;
  std::optional<double> lead_value;
};
BOOST_DESCRIBE_STRUCT(ListShowItemsRow, (),
                      (id, library_id, tmdb_id, title, year, overview, status, genres, rating,
                       poster_path, backdrop_path, last_air_date, next_air_date, content_rating,
                       episode_count, added_at, max_height, has_hdr, total_size, season_count,
                       lead_source, lead_value))
using ListShowItemsByIDsRow = ListShowItemsRow;
using ListMovieCardsByIDsRow = ListMovieItemsRow;
using ListShowCardsByIDsRow = ListShowItemsRow;
// The same cards read by TMDB id (the row carries tmdb_id among its fields).
using ListMovieItemsByTMDBRow = ListMovieItemsRow;
using ListShowItemsByTMDBRow = ListShowItemsRow;

// A movie known by its IMDb id, files or not.
struct ListMoviesByIMDbRow {
  std::optional<std::string> imdb_id;
  int64_t tmdb_id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::optional<std::string> poster_path;
};
BOOST_DESCRIBE_STRUCT(ListMoviesByIMDbRow, (), (imdb_id, tmdb_id, title, year, poster_path))

// The average runtime of a show's episodes that have one, cut to minutes.
struct ListShowEpisodeRuntimesRow {
  int64_t show_id = 0;
  int64_t runtime_min = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowEpisodeRuntimesRow, (), (show_id, runtime_min))

struct ListRecentlyAddedEpisodeFilesRow {
  int64_t episode_id = 0;
  int64_t show_id = 0;
  int64_t episode_number = 0;
  std::string episode_title;
  std::optional<std::string> air_date;
  std::optional<std::string> still_path;
  int64_t season_id = 0;
  int64_t season_number = 0;
  int64_t season_episode_count = 0;
  int64_t file_id = 0;
  std::string added_at;
  std::optional<int64_t> height;
};
BOOST_DESCRIBE_STRUCT(ListRecentlyAddedEpisodeFilesRow, (),
                      (episode_id, show_id, episode_number, episode_title, air_date, still_path,
                       season_id, season_number, season_episode_count, file_id, added_at, height))

struct ListNewEpisodeFilesRow {
  int64_t episode_id = 0;
  int64_t show_id = 0;
  int64_t episode_number = 0;
  std::string title;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<int64_t> runtime_min;
  int64_t season_number = 0;
  std::string show_title;
  std::optional<std::string> show_poster_path;
  std::optional<std::string> show_backdrop_path;
  int64_t file_id = 0;
  std::string added_at;
  std::optional<int64_t> height;
  bool seen = false;
  bool follows = false;
};
BOOST_DESCRIBE_STRUCT(ListNewEpisodeFilesRow, (),
                      (episode_id, show_id, episode_number, title, overview, air_date, runtime_min,
                       season_number, show_title, show_poster_path, show_backdrop_path, file_id,
                       added_at, height, seen, follows))

struct ListRecentlyAiredEpisodesRow {
  Episode episode;
  int64_t season_number = 0;
  std::string show_title;
  std::optional<std::string> show_poster_path;
  std::optional<std::string> show_backdrop_path;
  int64_t show_tmdb_id = 0;
  Value file_id;   // 0 when the episode has no present file
  Value added_at;  // "" when the episode has no present file
};

struct CountShowItemsRow {
  int64_t shows = 0;
  int64_t episodes = 0;
};
BOOST_DESCRIBE_STRUCT(CountShowItemsRow, (), (shows, episodes))

struct CountEpisodesByShowsRow {
  int64_t show_id = 0;
  int64_t episodes = 0;
};
BOOST_DESCRIBE_STRUCT(CountEpisodesByShowsRow, (), (show_id, episodes))

// A library title with something to play, as a catalogue snapshot holds it.
struct LibraryMovieEntryRow {
  int64_t id = 0;
  int64_t files = 0;  // present files
};
BOOST_DESCRIBE_STRUCT(LibraryMovieEntryRow, (), (id, files))
struct LibraryShowEpisodeRow {
  int64_t show_id = 0;
  int64_t episode_id = 0;  // an episode with a present file
};
BOOST_DESCRIBE_STRUCT(LibraryShowEpisodeRow, (), (show_id, episode_id))

class BrowseQueries {
 public:
  // The library's movies with a present file, in the title order of the
  // movie pages (title without ASCII case, then id).
  Result<std::vector<LibraryMovieEntryRow>> list_library_movie_entries(const Context& ctx,
                                                                       int64_t library_id) const;
  // The library's shows' episodes with a present file, the shows in the
  // title order of the show pages (title without ASCII case, then id), each
  // show's episodes by id.
  Result<std::vector<LibraryShowEpisodeRow>> list_library_show_episodes(const Context& ctx,
                                                                        int64_t library_id) const;

  Result<int64_t> count_movie_items(const Context& ctx, int64_t library_id) const;
  Result<CountShowItemsRow> count_show_items(const Context& ctx, int64_t library_id) const;
  // Bytes of the library's present library-content files (an integer).
  Result<Value> sum_library_size(const Context& ctx, int64_t library_id) const;
  Result<std::vector<CountEpisodesByShowsRow>> count_episodes_by_shows(
      const Context& ctx, std::span<const int64_t> show_ids) const;

  Result<std::vector<ListMovieItemsRow>> list_movie_items(const Context& ctx,
                                                          int64_t library_id) const;
  // The same cards for the ids first_id to last_id (both included), by id,
  // each handed to each as it is read: a library read in parts at once,
  // whose rows are made into cards without a list of them all.
  Status each_movie_item_between(const Context& ctx, int64_t library_id, int64_t first_id,
                                 int64_t last_id,
                                 const std::function<Status(const ListMovieItemsRow&)>& each) const;
  // The least and greatest title id of a library's movies or shows, and how
  // many there are (zeros when none).
  Result<TitleIdSpanRow> movie_id_span(const Context& ctx, int64_t library_id) const;
  Result<TitleIdSpanRow> show_id_span(const Context& ctx, int64_t library_id) const;
  // The media files the DVR wrote: those its recordings are linked to, and
  // those at a recording's path before the linking pass ties them
  // (kRecordingFileIds).
  Result<std::vector<int64_t>> list_recording_file_ids(const Context& ctx) const;
  // Newest present file first, then movie id.
  Result<std::vector<ListRecentlyAddedMovieItemsRow>> list_recently_added_movie_items(
      const Context& ctx, int64_t library_id, int64_t viewer, int64_t limit) const;
  // Movies with a release date, newest release first.
  Result<std::vector<ListRecentlyReleasedMovieItemsRow>> list_recently_released_movie_items(
      const Context& ctx, int64_t library_id, int64_t viewer, int64_t limit) const;

  Result<std::vector<ListShowItemsRow>> list_show_items(const Context& ctx,
                                                        int64_t library_id) const;
  // As each_movie_item_between, for shows.
  Status each_show_item_between(const Context& ctx, int64_t library_id, int64_t first_id,
                                int64_t last_id,
                                const std::function<Status(const ListShowItemsRow&)>& each) const;
  Result<std::vector<ListShowItemsByIDsRow>> list_show_items_by_ids(
      const Context& ctx, int64_t library_id, std::span<const int64_t> show_ids) const;

  // The cards of the listed titles, in any library, that have a present
  // file; no set order.
  Result<std::vector<ListMovieCardsByIDsRow>> list_movie_cards_by_ids(
      const Context& ctx, std::span<const int64_t> movie_ids) const;
  Result<std::vector<ListShowCardsByIDsRow>> list_show_cards_by_ids(
      const Context& ctx, std::span<const int64_t> show_ids) const;
  // The cards of every title, in any library, with one of the TMDB ids and a
  // present file: a row per library copy, by library then title id.
  Result<std::vector<ListMovieItemsByTMDBRow>> list_movie_items_by_tmdb(
      const Context& ctx, std::span<const int64_t> tmdb_ids) const;
  Result<std::vector<ListShowItemsByTMDBRow>> list_show_items_by_tmdb(
      const Context& ctx, std::span<const int64_t> tmdb_ids) const;
  // Movies with one of the IMDb ids, whether or not they have files; by id.
  Result<std::vector<ListMoviesByIMDbRow>> list_movies_by_imdb(
      const Context& ctx, std::span<const std::string> imdb_ids) const;
  // Per show of the library with episode runtimes above 0; no set order.
  Result<std::vector<ListShowEpisodeRuntimesRow>> list_show_episode_runtimes(
      const Context& ctx, int64_t library_id) const;

  // One row per (present file, episode), newest file first.
  Result<std::vector<ListRecentlyAddedEpisodeFilesRow>> list_recently_added_episode_files(
      const Context& ctx, int64_t library_id, int64_t viewer, int64_t limit) const;
  // Files added since `since` for episodes aired in [since, until].
  Result<std::vector<ListNewEpisodeFilesRow>> list_new_episode_files(
      const Context& ctx, int64_t user_id, int64_t library_id, std::string_view since,
      std::optional<std::string_view> until, int64_t viewer, int64_t limit) const;
  // Episodes aired in [from, to], with or without files, newest first.
  Result<std::vector<ListRecentlyAiredEpisodesRow>> list_recently_aired_episodes(
      const Context& ctx, int64_t library_id, std::optional<std::string_view> from,
      std::optional<std::string_view> to, int64_t viewer, int64_t limit) const;
};

// The viewer test of a statement: true for viewer 0, otherwise only when
// user_visible_titles holds (viewer, kind, item) for the person. param is
// the viewer's parameter number.
std::string viewer_visible(int param, std::string_view kind, std::string_view item);

}  // namespace vc::db

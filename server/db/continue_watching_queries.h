// Statements behind what a person should watch next: the Continue watching
// cards, the next episode of each show they are watching (also when a new
// season arrives), the episode a show page offers, the episode after a file,
// the per-season and per-show watched counts and the "new episodes" counts,
// and the person's choices to remove cards (a state row's hidden mark, and
// continue_hidden_shows for next-episode cards, which have no row to mark).
//
// The viewer parameter is 0 for a person without limits and the person's id
// otherwise (see viewer_visible in browse_queries.h). "Present" is a file
// with status "present"; regular seasons are numbered above 0, season 0
// holds specials. Places in a show compare as (season, episode) pairs, so
// dated episode numbers (20240105) order like any other.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/value.h"
#include "db/watch_state_queries.h"

namespace vc::db {

// A Continue watching card: the state row, then the movie's or the
// episode's, season's and show's fields (empty for the other kind).
struct ListContinueWatchingItemsRow {
  std::string item_type;
  int64_t item_id = 0;
  std::optional<int64_t> media_file_id;
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  std::string updated_at;
  std::optional<std::string> movie_title;
  std::optional<int64_t> movie_year;
  std::optional<std::string> movie_poster_path;
  std::optional<std::string> movie_backdrop_path;
  std::optional<std::string> movie_content_rating;
  std::optional<std::string> movie_overview;
  std::optional<int64_t> movie_tmdb_id;
  std::optional<int64_t> episode_number;
  std::optional<std::string> episode_title;
  std::optional<std::string> episode_still_path;
  std::optional<std::string> episode_overview;
  std::optional<int64_t> season_number;
  std::optional<int64_t> show_id;
  std::optional<std::string> show_title;
  std::optional<std::string> show_poster_path;
  std::optional<std::string> show_backdrop_path;
  std::optional<std::string> show_content_rating;
  std::optional<int64_t> show_tmdb_id;
};
BOOST_DESCRIBE_STRUCT(ListContinueWatchingItemsRow, (),
                      (item_type, item_id, media_file_id, position_ms, duration_ms, updated_at,
                       movie_title, movie_year, movie_poster_path, movie_backdrop_path,
                       movie_content_rating, movie_overview, movie_tmdb_id, episode_number,
                       episode_title, episode_still_path, episode_overview, season_number, show_id,
                       show_title, show_poster_path, show_backdrop_path, show_content_rating,
                       show_tmdb_id))

struct ListNextEpisodesRow {
  int64_t show_id = 0;
  // The newest finish of an episode of the show within the window; empty
  // when the show is offered only for a newly arrived season.
  std::string finished_at;
  int64_t episode_id = 0;
  int64_t episode_number = 0;
  std::string episode_title;
  std::optional<std::string> episode_still_path;
  std::string episode_overview;
  std::optional<int64_t> episode_runtime_min;
  int64_t season_number = 0;
  std::string show_title;
  std::optional<std::string> show_poster_path;
  std::optional<std::string> show_backdrop_path;
  std::optional<std::string> show_content_rating;
  int64_t show_tmdb_id = 0;
  int64_t file_id = 0;
  std::optional<int64_t> file_duration_ms;
  std::string file_added_at;
  std::string arrived_at;  // the episode's announced arrival, empty when none
};
BOOST_DESCRIBE_STRUCT(ListNextEpisodesRow, (),
                      (show_id, finished_at, episode_id, episode_number, episode_title,
                       episode_still_path, episode_overview, episode_runtime_min, season_number,
                       show_title, show_poster_path, show_backdrop_path, show_content_rating,
                       show_tmdb_id, file_id, file_duration_ms, file_added_at, arrived_at))

// The last three are aggregates as the engine gives them: integers, and
// duration_ms empty when no present file has one.
struct NextEpisodeAfterFileRow {
  int64_t episode_id = 0;
  int64_t episode_number = 0;
  std::string title;
  std::optional<std::string> still_path;
  std::optional<int64_t> runtime_min;
  int64_t season_number = 0;
  int64_t show_id = 0;
  std::string show_title;
  Value file_id;
  Value duration_ms;
  Value season_finale;  // 1 for the last listed episode of a regular season
};
BOOST_DESCRIBE_STRUCT(NextEpisodeAfterFileRow, (),
                      (episode_id, episode_number, title, still_path, runtime_min, season_number,
                       show_id, show_title, file_id, duration_ms, season_finale))

struct NextUnwatchedEpisodeRow {
  int64_t episode_id = 0;
  int64_t episode_number = 0;
  std::string title;
  int64_t season_number = 0;
  Value file_id;  // an aggregate, always an integer here
};
BOOST_DESCRIBE_STRUCT(NextUnwatchedEpisodeRow, (),
                      (episode_id, episode_number, title, season_number, file_id))

struct ListSeasonWatchedCountsRow {
  int64_t season_id = 0;
  int64_t watched = 0;
};
BOOST_DESCRIBE_STRUCT(ListSeasonWatchedCountsRow, (), (season_id, watched))

struct ListShowWatchedCountsRow {
  int64_t show_id = 0;
  int64_t watched = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowWatchedCountsRow, (), (show_id, watched))

struct ListShowsWithNewEpisodesRow {
  int64_t show_id = 0;
  int64_t episodes = 0;
};
BOOST_DESCRIBE_STRUCT(ListShowsWithNewEpisodesRow, (), (show_id, episodes))

class ContinueWatchingQueries {
 public:
  // Marks the person's state row hidden unless it is already; 0 when there
  // is no row or it was hidden.
  Result<int64_t> hide_from_continue_watching(const Context& ctx,
                                              std::optional<std::string_view> hidden_at,
                                              int64_t user_id, std::string_view item_type,
                                              int64_t item_id) const;
  Result<int64_t> unhide_from_continue_watching(const Context& ctx, int64_t user_id,
                                                std::string_view item_type, int64_t item_id) const;
  // Records the episode's show when the episode is a next-episode card: a
  // regular episode the person has not started or finished, after one of
  // the show's regular episodes they have finished. An existing row stays (0).
  Result<int64_t> hide_show_from_continue_watching(const Context& ctx, int64_t user_id,
                                                   std::string_view hidden_at,
                                                   int64_t episode_id) const;
  Result<int64_t> unhide_show_from_continue_watching(const Context& ctx, int64_t user_id,
                                                     int64_t episode_id) const;
  // Forgets the removed shows of these episodes; an empty list does nothing.
  Status clear_hidden_shows_for_episodes(const Context& ctx, int64_t user_id,
                                         std::span<const int64_t> episode_ids) const;

  // Started, unfinished and shown rows, newest first.
  Result<std::vector<WatchState>> list_continue_watching(const Context& ctx, int64_t user_id,
                                                         int64_t limit) const;
  // The cards of rows whose file is present and whose title still exists,
  // newest first.
  Result<std::vector<ListContinueWatchingItemsRow>> list_continue_watching_items(
      const Context& ctx, int64_t user_id, int64_t viewer, int64_t limit) const;
  // At most one next episode per show finished lately (not by an import)
  // or whose new season's first episode arrived at or after since; in no
  // set order.
  Result<std::vector<ListNextEpisodesRow>> list_next_episodes(const Context& ctx, int64_t user_id,
                                                              std::string_view since,
                                                              int64_t viewer) const;
  // What a show page offers: a started episode (newest first), else the
  // first unwatched one after the furthest finished, else from the start.
  Result<NextUnwatchedEpisodeRow> next_unwatched_episode(const Context& ctx, int64_t user_id,
                                                         int64_t show_id, int64_t viewer) const;
  // The episode after the file's last one: regular after regular, special
  // after special. kNoRows when there is none.
  Result<NextEpisodeAfterFileRow> next_episode_after_file(const Context& ctx, int64_t media_file_id,
                                                          int64_t viewer) const;
  // Finished episodes with a present file, per season of the show.
  Result<std::vector<ListSeasonWatchedCountsRow>> list_season_watched_counts(const Context& ctx,
                                                                             int64_t user_id,
                                                                             int64_t show_id) const;
  // Finished episodes with a present file, per show.
  Result<std::vector<ListShowWatchedCountsRow>> list_show_watched_counts(const Context& ctx,
                                                                         int64_t user_id) const;
  // Per show, the unfinished visible episodes of TV libraries with a present
  // file added at or after since.
  Result<std::vector<ListShowsWithNewEpisodesRow>> list_shows_with_new_episodes(
      const Context& ctx, std::string_view since, int64_t user_id, int64_t viewer) const;
};

}  // namespace vc::db

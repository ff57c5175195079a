// Statements over each person's followed shows and the server-wide record
// of when each TMDB episode first arrived in the library, and from the two
// the new episodes of followed shows a person has not seen yet.
//
// A follow and an arrival belong to TMDB ids, not to rows: a show row
// belongs to one library and can be made again, and a second copy of an
// episode in another library is not another arrival. Arrival ids count up
// and are never reused, so they give the order of arrival and serve as every
// device's cursor. A quiet arrival (an old file found) is never announced.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

struct ListFollowedArrivalsRow {
  int64_t id = 0;  // the arrival
  int64_t tmdb_id = 0;
  std::string arrived_at;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  int64_t episode_id = 0;  // the chosen episode row
  int64_t show_id = 0;
  std::string title;
  std::optional<std::string> still_path;
  std::string show_title;
  std::optional<std::string> show_poster_path;
};
BOOST_DESCRIBE_STRUCT(ListFollowedArrivalsRow, (),
                      (id, tmdb_id, arrived_at, season_number, episode_number, episode_id, show_id,
                       title, still_path, show_title, show_poster_path))

struct ListNewestFollowedArrivalsRow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string arrived_at;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  int64_t episode_id = 0;
  int64_t show_id = 0;
  std::string title;
  std::string overview;
  std::optional<std::string> air_date;
  std::optional<std::string> still_path;
  std::optional<int64_t> runtime_min;
  std::string show_title;
  std::optional<std::string> show_poster_path;
  std::optional<std::string> show_backdrop_path;
  int64_t file_id = 0;  // the present file of greatest height, 0 when none
};
BOOST_DESCRIBE_STRUCT(ListNewestFollowedArrivalsRow, (),
                      (id, tmdb_id, arrived_at, season_number, episode_number, episode_id, show_id,
                       title, overview, air_date, still_path, runtime_min, show_title,
                       show_poster_path, show_backdrop_path, file_id))

struct ListShowFollowsRow {
  int64_t tmdb_id = 0;
  std::string title;  // as followed, so a show gone from the library keeps its name
  std::string created_at;
  // The visible show row with that TMDB id and the lowest id.
  std::optional<int64_t> show_id;
  std::optional<std::string> show_title;
  std::optional<std::string> show_poster_path;
  // The newest arrival of that TMDB id, quiet or not.
  std::optional<std::string> latest_arrived_at;
  std::optional<int64_t> latest_season;
  std::optional<int64_t> latest_number;
  std::optional<std::string> latest_title;
  int64_t in_library = 0;  // some show row has the TMDB id, whoever may see it
};
BOOST_DESCRIBE_STRUCT(ListShowFollowsRow, (),
                      (tmdb_id, title, created_at, show_id, show_title, show_poster_path,
                       latest_arrived_at, latest_season, latest_number, latest_title, in_library))

class ShowFollowQueries {
 public:
  // 0 when the person already follows the TMDB id.
  Result<int64_t> insert_show_follow(const Context& ctx, int64_t user_id, int64_t tmdb_id,
                                     std::string_view title, int64_t since_arrival,
                                     std::string_view created_at) const;
  Result<int64_t> delete_show_follow(const Context& ctx, int64_t user_id, int64_t tmdb_id) const;
  Result<bool> is_following_show(const Context& ctx, int64_t user_id, int64_t tmdb_id) const;
  Result<int64_t> count_show_follows(const Context& ctx, int64_t user_id) const;
  Result<std::vector<int64_t>> list_followed_tmdb_ids(const Context& ctx, int64_t user_id) const;
  // Newest follow first.
  Result<std::vector<ListShowFollowsRow>> list_show_follows(const Context& ctx, int64_t viewer,
                                                            int64_t user_id) const;

  // The highest arrival id, 0 when there are none.
  Result<int64_t> latest_arrival_id(const Context& ctx) const;
  // The first arrival of the episode's TMDB episode; nothing for an episode
  // named after a file or a TMDB episode that arrived already.
  Status record_episode_arrival(const Context& ctx, std::string_view arrived_at, bool quiet,
                                int64_t episode_id) const;
  // Points an arrival whose episode row is gone at this copy of the episode.
  Status adopt_episode_arrival(const Context& ctx, int64_t episode_id) const;
  Result<std::string> get_media_file_added_at(const Context& ctx, int64_t media_file_id) const;
  // Unseen announced arrivals of followed shows with ids in (after, up_to],
  // arrived at or after since, oldest first.
  Result<std::vector<ListFollowedArrivalsRow>> list_followed_arrivals(
      const Context& ctx, int64_t after, int64_t up_to, int64_t viewer, int64_t user_id,
      std::string_view since, int64_t limit) const;
  // The same without a cursor, newest first.
  Result<std::vector<ListNewestFollowedArrivalsRow>> list_newest_followed_arrivals(
      const Context& ctx, int64_t viewer, int64_t user_id, std::string_view since,
      int64_t limit) const;
};

}  // namespace vc::db

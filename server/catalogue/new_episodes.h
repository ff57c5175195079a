// The new episodes of the shows a person follows: the feed devices poll
// with a cursor (an arrival id), and the newest arrivals Home shows as
// episode cards. Both read only; arrivals are only ever appended, so a
// cursor from one read stays valid.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/json_keys.h"
#include "catalogue/viewing.h"
#include "db/show_follow_queries.h"

namespace vc::catalogue {

struct NewEpisodeShow {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string title;
  std::string poster_path;
  static constexpr json::FieldOption json_options[] = {{"poster_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(NewEpisodeShow, (), (id, tmdb_id, title, poster_path))

struct NewEpisode {
  int64_t id = 0;  // the episode
  int64_t season = 0;
  int64_t number = 0;
  std::string title;
  std::string still_path;
  Time arrived_at;
  static constexpr json::FieldOption json_options[] = {{"title", json::kOmitEmpty},
                                                       {"still_path", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(NewEpisode, (), (id, season, number, title, still_path, arrived_at))

struct NewEpisodeOpen {
  int64_t episode_id = 0;
  int64_t season = 0;
  int64_t number = 0;
};
BOOST_DESCRIBE_STRUCT(NewEpisodeOpen, (), (episode_id, season, number))

struct NewEpisodeGroup {
  NewEpisodeShow show;
  int64_t count = 0;                 // may be more than episodes lists
  std::vector<NewEpisode> episodes;  // earliest first, specials last, at most 5
  NewEpisodeOpen open;               // the earliest of them
};
BOOST_DESCRIBE_STRUCT(NewEpisodeGroup, (), (show, count, episodes, open))

struct NewEpisodes {
  std::string cursor;
  std::vector<NewEpisodeGroup> shows;  // newest arrival first, at most 50
};
BOOST_DESCRIBE_STRUCT(NewEpisodes, (), (cursor, shows))

// An arrival waits this long before it is listed, so episodes copied in
// together come as one group.
inline constexpr Duration kArrivalSettle = std::chrono::minutes(2);
// The feed's refusal of a cursor it never gave.
inline const Sentinel kBadCursor{ErrorKind::Invalid, "after is a cursor from an earlier reply"};

// The feed after `after` (absent: the current cursor and no shows, so a
// device starts from now) for v.person as v.viewer may see it.
Result<NewEpisodes> new_episodes(const Context& ctx, const db::ShowFollowQueries& q,
                                 const Viewing& v, const std::optional<std::string>& after,
                                 Time now);

// The 20 newest arrivals of the person's follows within 7 days, newest
// first, as Home's row of new episodes.
Result<std::vector<EpisodeCard>> followed_episodes(const Context& ctx,
                                                   const db::ShowFollowQueries& q, const Viewing& v,
                                                   Time now);

}  // namespace vc::catalogue

// Continue watching: the titles a person is partway through, newest first,
// and on request the next episode of each show they are watching (also when
// a new season of a show they finished arrives). What leaves the list
// leaves it through the watch state: a finish, a hidden card or show, a file
// that went, or a title the viewer may no longer see.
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
#include "catalogue/json_keys.h"
#include "catalogue/viewing.h"
#include "db/statements.h"

namespace vc::db {
class ContinueWatchingQueries;
class OfflineDownloadQueries;
}  // namespace vc::db

namespace vc::catalogue {

// One card of the row.
struct ContinueItem {
  std::string kind;      // "movie" or "episode"
  std::string title;     // the movie's, or the show's
  std::string subtitle;  // a movie's year; "S01E02 <episode title>"
  std::string poster_path;
  std::string backdrop_path;
  std::string still_path;  // episodes only
  int64_t file_id = 0;     // the file to play
  std::optional<int64_t> movie_id;
  std::optional<int64_t> show_id;
  std::optional<int64_t> episode_id;
  int64_t season_number = 0;
  int64_t episode_number = 0;
  int64_t position_ms = 0;  // 0 for a next episode
  int64_t duration_ms = 0;
  Time updated_at;  // the order key
  std::string content_rating;
  std::string overview;
  int64_t tmdb_id = 0;  // the movie's, or the show's
  bool next = false;    // a show's next episode, to play from the start
  bool is_new = false;  // a next episode whose file arrived within 7 days
  static constexpr json::FieldOption json_options[] = {
      {"subtitle", json::kOmitEmpty},       {"poster_path", json::kOmitEmpty},
      {"backdrop_path", json::kOmitEmpty},  {"still_path", json::kOmitEmpty},
      {"movie_id", json::kOmitEmpty},       {"show_id", json::kOmitEmpty},
      {"episode_id", json::kOmitEmpty},     {"season_number", json::kOmitEmpty},
      {"episode_number", json::kOmitEmpty}, {"content_rating", json::kOmitEmpty},
      {"overview", json::kOmitEmpty},       {"tmdb_id", json::kOmitEmpty},
      {"next", json::kOmitEmpty},           {"is_new", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(ContinueItem, (),
                      (kind, title, subtitle, poster_path, backdrop_path, still_path, file_id,
                       movie_id, show_id, episode_id, season_number, episode_number, position_ms,
                       duration_ms, updated_at, content_rating, overview, tmdb_id, next, is_new))

enum class NextUp { Off, On };

// How far back a finished episode keeps its show on the row.
inline constexpr Duration kNextEpisodeWindow = std::chrono::hours(24 * 112);

// How a row's next episodes were worked out: the shows that could offer
// one (counted apart when the row did not need them), whether the row read
// them, and those whose next episode was looked up. probe_all looks up
// every one (the answer the shorter walk must agree with).
struct NextUpWork {
  bool probe_all = false;
  int64_t candidates = 0;
  bool read_candidates = false;
  int64_t probed = 0;
};

// The statements the rows read: the partway and next-episode lists, the
// present versions of a title, and the next-episode reads written in place.
using ContinueReads =
    db::Statements<db::ContinueWatchingQueries, db::OfflineDownloadQueries, db::QueryCore>;

// The row of the signed-in person (v.person) as v.viewer may play it, at
// most `limit` cards. With NextUp::On each show keeps only its newest
// partway episode and shows without one offer their next episode; equal
// times keep partway cards first, then next episodes by show id.
Result<std::vector<ContinueItem>> continue_watching(const Context& ctx, ContinueReads q,
                                                    const Viewing& v, Time now, int64_t limit,
                                                    NextUp next_up, NextUpWork* work = nullptr);

// The next-episode cards of the person's shows not in `skip_shows`.
Result<std::vector<ContinueItem>> next_episodes(const Context& ctx, ContinueReads q,
                                                const Viewing& v, Time now,
                                                const std::vector<int64_t>& skip_shows);

// The newest present file of the movie or episode the viewer may play; 0
// when there is none (or for another kind).
Result<int64_t> playable_version(const Context& ctx, const db::OfflineDownloadQueries& q,
                                 const access::Viewer& viewer, std::string_view kind, int64_t id);

}  // namespace vc::catalogue

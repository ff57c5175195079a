// Home's hero, the one title put large at the top, chosen by fixed rules: a
// new episode of a show the person is likely to want, else the newest
// recently added movie, else the newest recently added show. The record
// carries the banner's words ready made and the ids to open or play it.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/json_keys.h"
#include "catalogue/viewing.h"
#include "db/browse_queries.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::catalogue {

struct HomeHero {
  std::string kind;    // "episode", "movie" or "show"
  std::string kicker;  // the small line above the title
  std::string title;
  std::string facts;  // parts joined by " · "
  std::string overview;
  std::string backdrop_path;  // an episode's are its show's
  std::string poster_path;
  std::optional<int64_t> show_id;
  std::optional<int64_t> movie_id;
  std::optional<int64_t> episode_id;
  std::optional<int64_t> file_id;  // an episode's file to play
  int64_t season_number = 0;
  std::string content_rating;  // an episode's is its show's
  std::string quality;
  bool hdr = false;  // always written
  std::string show_title;
  int64_t episode_number = 0;
  std::string air_date;
  int64_t runtime_min = 0;
  static constexpr json::FieldOption json_options[] = {
      {"backdrop_path", json::kOmitEmpty},  {"poster_path", json::kOmitEmpty},
      {"show_id", json::kOmitEmpty},        {"movie_id", json::kOmitEmpty},
      {"episode_id", json::kOmitEmpty},     {"file_id", json::kOmitEmpty},
      {"season_number", json::kOmitEmpty},  {"content_rating", json::kOmitEmpty},
      {"quality", json::kOmitEmpty},        {"show_title", json::kOmitEmpty},
      {"episode_number", json::kOmitEmpty}, {"air_date", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(HomeHero, (),
                      (kind, kicker, title, facts, overview, backdrop_path, poster_path, show_id,
                       movie_id, episode_id, file_id, season_number, content_rating, quality, hdr,
                       show_title, episode_number, air_date, runtime_min))

// A hero candidate: a new episode file with whether the person has seen the
// episode and follows its show.
using HeroCandidate = db::ListNewEpisodeFilesRow;

// How far back a new episode's file and air date may lie.
inline constexpr int64_t kNewEpisodeDays = 14;
// The most candidates one TV library gives.
inline constexpr int64_t kHeroCandidates = 500;

// The TV library's candidates: files of the last 14 days whose episode aired
// in that time, newest file first, with the viewing person's marks.
Result<std::vector<HeroCandidate>> new_episode_files(const Context& ctx, const db::BrowseQueries& q,
                                                     const Viewing& viewing, Time now,
                                                     const db::Library& library);

// Whether a comes before b, two rows of one show: the lower season first
// (specials after every other), then the lower episode, then the taller file.
bool episode_before(const HeroCandidate& a, const HeroCandidate& b);

// The episode hero among the candidates: of the unseen ones, the show of a
// followed row before a later arrival, and of that show its earliest
// unseen episode.
std::optional<HeroCandidate> hero_episode(std::span<const HeroCandidate> candidates);

// The hero over the candidates and Home's merged recently added movies and
// shows (newest first, marked); none when there is nothing to show.
std::optional<HomeHero> pick_hero(std::span<const HeroCandidate> candidates,
                                  std::span<const BrowseItem> movies,
                                  std::span<const BrowseItem> shows);

// An episode hero's show rating, quality and HDR; never fails: a missing
// show or file leaves them empty, another error is logged and does too.
void episode_hero_details(const Context& ctx,
                          db::Statements<db::MediaFileQueries, db::TitleQueries> q,
                          const log::Logger& log, std::optional<HomeHero>& hero);

}  // namespace vc::catalogue

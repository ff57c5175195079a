// What files are or were matched to, as one record with its words: the
// file's stored state (FileState) and the target a list shows (Target).
// The functions here are pure.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "metadata/hand_match.h"

namespace vc::matching {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// A movie or show as a state names it; id is the library's row, kept in
// memory only (a show's stays 0).
struct TitleRef {
  int64_t id = 0;
  int64_t tmdb = 0;
  std::string title;
  int64_t year = 0;
  int64_t runtime = 0;  // minutes
  std::string date;     // release date

  static constexpr json::FieldOption json_options[] = {
      {"year", json::kOmitEmpty}, {"runtime", json::kOmitEmpty}, {"date", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(TitleRef, (), (tmdb, title, year, runtime, date))

// An episode as a state names it; named: made from a file's name, not
// listed by TMDB.
struct EpRef {
  int64_t id = 0;
  int64_t season = 0;
  int64_t number = 0;
  std::string title;
  std::string aired;
  int64_t runtime = 0;
  bool named = false;

  static constexpr json::FieldOption json_options[] = {{"season", 0, "s"},
                                                       {"number", 0, "n"},
                                                       {"title", json::kOmitEmpty},
                                                       {"aired", json::kOmitEmpty},
                                                       {"runtime", json::kOmitEmpty},
                                                       {"named", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(EpRef, (), (season, number, title, aired, runtime, named))

// One file's match at one moment, by TMDB ids and numbers.
struct FileState {
  std::string status;
  bool locked = false;
  std::optional<TitleRef> movie;
  std::optional<TitleRef> show;
  std::vector<EpRef> episodes;  // by season, then number

  static constexpr json::FieldOption json_options[] = {{"locked", json::kOmitEmpty},
                                                       {"movie", json::kOmitEmpty},
                                                       {"show", json::kOmitEmpty},
                                                       {"episodes", json::kOmitEmpty}};

  // "movie:<tmdb>", "show:<tmdb>:<s>.<n>…" over the episodes not made up
  // from a name, or empty.
  std::string identity() const;
  // "movie:<tmdb>", "show:<tmdb>" or "none".
  std::string match_class() const;
};
BOOST_DESCRIBE_STRUCT(FileState, (), (status, locked, movie, show, episodes))

// What files are matched to, in words and facts.
struct Target {
  std::string kind;  // "unmatched", "movie", "episodes" or "season"
  std::string words;
  int64_t tmdb_id = 0;
  std::string title;
  int64_t year = 0;
  int64_t movie_id = 0;
  int64_t show_id = 0;
  std::optional<int64_t> season;
  int64_t first_episode = 0;
  int64_t last_episode = 0;
  std::string episode_title;
  int64_t episode_count = 0;
  std::string aired_from;
  std::string aired_to;
  int64_t runtime_min = 0;

  static constexpr json::FieldOption json_options[] = {
      {"tmdb_id", json::kOmitEmpty},       {"title", json::kOmitEmpty},
      {"year", json::kOmitEmpty},          {"movie_id", json::kOmitEmpty},
      {"show_id", json::kOmitEmpty},       {"season", json::kOmitEmpty},
      {"first_episode", json::kOmitEmpty}, {"last_episode", json::kOmitEmpty},
      {"episode_title", json::kOmitEmpty}, {"episode_count", json::kOmitEmpty},
      {"aired_from", json::kOmitEmpty},    {"aired_to", json::kOmitEmpty},
      {"runtime_min", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(Target, (),
                      (kind, words, tmdb_id, title, year, movie_id, show_id, season, first_episode,
                       last_episode, episode_title, episode_count, aired_from, aired_to,
                       runtime_min))

// The largest group of states by class, with the others named after it.
Target summarize(std::span<const FileState> states);
// The target of the first of states, all of one class.
Target group_target(std::span<const FileState> states);
Target episodes_target(const TitleRef& show, std::vector<EpRef> episodes);
// "Show, Season 2, Episodes 3 and 7", "Show, Specials and season 1"…
std::string episode_words(std::string_view title, std::span<const metadata::EpisodeNumber> eps);
// At least two distinct seasons, ascending.
std::string seasons_words(std::span<const int64_t> seasons);
// At least one number.
std::string episode_range(std::vector<int64_t> numbers);
// "Season %d", or "Specials" for 0.
std::string season_name(int64_t season);
// "Movie (2019)", or the title alone without a year.
std::string titled(std::string_view title, int64_t year);

}  // namespace vc::matching

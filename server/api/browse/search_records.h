// The records of the title search: its input and its three ranked lists.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "api/frame/title_records.h"
#include "base/json.h"

namespace vc::api {

struct SearchInput {
  std::string q;
  int64_t limit = 20;
  static constexpr FieldRule api_fields[] = {{.member = "q",
                                              .in = In::Query,
                                              .required = true,
                                              .min_length = 1,
                                              .max_length = 100,
                                              .doc = "The search text"},
                                             {.member = "limit",
                                              .in = In::Query,
                                              .minimum = 1,
                                              .maximum = 50,
                                              .doc = "The most results of each kind"}};
};
BOOST_DESCRIBE_STRUCT(SearchInput, (), (q, limit))

// One episode hit with what a result row shows of its show.
struct SearchEpisode {
  int64_t id = 0;
  int64_t show_id = 0;
  std::string show_title;
  std::string show_poster_path;
  int64_t season_number = 0;
  int64_t number = 0;
  std::string title;
  std::string still_path;
  std::string air_date;
  int64_t file_id = 0;  // the highest-id present file the person may play
  bool watched = false;
  int64_t runtime_min = 0;
  // Lets an app searching several servers show an episode found on more
  // than one as one row.
  int64_t show_tmdb_id = 0;
  double progress = 0;
  static constexpr json::FieldOption json_options[] = {
      {"show_poster_path", json::kOmitEmpty}, {"still_path", json::kOmitEmpty},
      {"air_date", json::kOmitEmpty},         {"runtime_min", json::kOmitEmpty},
      {"show_tmdb_id", json::kOmitEmpty},     {"progress", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(SearchEpisode, (),
                      (id, show_id, show_title, show_poster_path, season_number, number, title,
                       still_path, air_date, file_id, watched, runtime_min, show_tmdb_id, progress))

// Each list best match first.
struct SearchResults {
  std::vector<Movie> movies;
  std::vector<Show> shows;
  std::vector<SearchEpisode> episodes;
};
BOOST_DESCRIBE_STRUCT(SearchResults, (), (movies, shows, episodes))

}  // namespace vc::api

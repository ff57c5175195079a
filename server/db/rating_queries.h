// Review scores: each title's scores from several sources, the schedules on
// which they and TMDB's own score are fetched again, the lead score shown on
// cards, and the counts behind the fetcher's overview. Scores belong to the
// work (media type and TMDB id), not to a library row. Every time stored or
// compared is the caller's.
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

struct ListRatingsToFetchRow {
  std::string media_type;
  int64_t tmdb_id = 0;
  std::string released;  // "" when no row has a date
  std::string due;       // "" when never scheduled
};
BOOST_DESCRIBE_STRUCT(ListRatingsToFetchRow, (), (media_type, tmdb_id, released, due))
using ListTMDBScoresToFetchRow = ListRatingsToFetchRow;

struct ListTitleRatingsRow {
  std::string source;
  double value = 0;
  int64_t score = 0;
  int64_t votes = 0;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(ListTitleRatingsRow, (), (source, value, score, votes, url))

struct ListTitleScoresRow {
  std::optional<std::string> fetched_at;
  std::optional<std::string> source;
  std::optional<double> value;
  std::optional<int64_t> votes;
  std::optional<std::string> url;
};
BOOST_DESCRIBE_STRUCT(ListTitleScoresRow, (), (fetched_at, source, value, votes, url))

struct GetRatingsOverviewRow {
  int64_t titles = 0;
  int64_t fetched = 0;
  int64_t with_scores = 0;
  std::string last_fetch;
  std::string next_due;
  int64_t missing = 0;
  int64_t last_fetch_titles = 0;
};
BOOST_DESCRIBE_STRUCT(GetRatingsOverviewRow, (),
                      (titles, fetched, with_scores, last_fetch, next_due, missing,
                       last_fetch_titles))

struct CountRatingSourcesRow {
  std::string source;
  int64_t titles = 0;
};
BOOST_DESCRIBE_STRUCT(CountRatingSourcesRow, (), (source, titles))

class RatingQueries {
 public:
  // Titles due at now: never scheduled first, then longest overdue, then newest.
  Result<std::vector<ListRatingsToFetchRow>> list_ratings_to_fetch(
      const Context& ctx, std::optional<std::string_view> now, int64_t limit) const;
  Result<std::vector<ListTMDBScoresToFetchRow>> list_tmdb_scores_to_fetch(
      const Context& ctx, std::optional<std::string_view> now, int64_t limit) const;
  Result<int64_t> count_ratings_due(const Context& ctx,
                                    std::optional<std::string_view> moment) const;
  Status postpone_ratings(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                          std::optional<std::string_view> next_at) const;
  // Leaves the TMDB schedule alone.
  Status set_ratings_fetched(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                             std::optional<std::string_view> fetched_at,
                             std::optional<std::string_view> next_at, int64_t missing,
                             std::optional<std::string_view> lead_source,
                             std::optional<double> lead_value) const;
  // Leaves the review-score schedule and the lead alone.
  Status set_tmdb_score_fetched(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                                std::optional<std::string_view> tmdb_fetched_at,
                                std::optional<std::string_view> tmdb_next_at) const;

  Status delete_title_ratings(const Context& ctx, std::string_view media_type,
                              int64_t tmdb_id) const;
  Status insert_title_rating(const Context& ctx, std::string_view media_type, int64_t tmdb_id,
                             std::string_view source, double value, int64_t score, int64_t votes,
                             std::string_view url) const;
  Result<std::vector<ListTitleRatingsRow>> list_title_ratings(const Context& ctx,
                                                              std::string_view media_type,
                                                              int64_t tmdb_id) const;
  // No rows without a fetch row; one row with absent scores when it has none.
  Result<std::vector<ListTitleScoresRow>> list_title_scores(const Context& ctx,
                                                            std::string_view media_type,
                                                            int64_t tmdb_id) const;
  // Every library's copy of the title.
  Status set_movie_tmdb_score(const Context& ctx, std::optional<double> rating,
                              std::optional<int64_t> votes, int64_t tmdb_id) const;
  Status set_show_tmdb_score(const Context& ctx, std::optional<double> rating,
                             std::optional<int64_t> votes, int64_t tmdb_id) const;

  // sources: the chosen sources in order, each between commas (",imdb,tomatoes,").
  Status recompute_rating_leads(const Context& ctx, std::string_view sources) const;
  Status clear_rating_leads(const Context& ctx) const;

  Result<GetRatingsOverviewRow> get_ratings_overview(const Context& ctx) const;
  Result<std::vector<CountRatingSourcesRow>> count_rating_sources(const Context& ctx) const;
  Status delete_ratings_outside_libraries(const Context& ctx) const;
  Status delete_ratings_fetches_outside_libraries(const Context& ctx) const;
};

}  // namespace vc::db

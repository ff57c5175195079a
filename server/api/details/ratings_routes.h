// The review score routes: the admin's status of the sources and the
// fetching, and the admin's requests to fetch a movie's or a show's scores
// again soon; and the two callbacks that turn the service's changes into
// events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "catalogue/review_scores.h"
#include "db/title_queries.h"

namespace vc::events {
class Bus;
}
namespace vc::ratings {
class Scores;
}

namespace vc::api {

struct RatingsDeps {
  const db::TitleQueries& titles;
  // The review scores; off, "review scores are not available" (503).
  ratings::Scores& ratings;
};

struct RatingSource {
  std::string source;
  std::string label;
  std::string name;
  catalogue::TitleRating example;
  std::string note;
  bool chosen = false;
  int64_t titles = 0;
  static constexpr json::FieldOption json_options[] = {{"note", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "chosen", .doc = "Shown on movie and show pages (ratingsSources)"},
      {.member = "titles", .doc = "Movies and shows in the libraries with a score from it"}};
};
BOOST_DESCRIBE_STRUCT(RatingSource, (), (source, label, name, example, note, chosen, titles))

struct RatingsOverview {
  std::vector<RatingSource> sources;
  int64_t titles = 0;
  int64_t titles_with_scores = 0;
  std::optional<Time> last_fetch_at;
  std::optional<Time> next_fetch_at;
  std::optional<int64_t> requests_left;
  std::string last_error;
  bool fetching = false;
  int64_t requests_per_day = 0;
  int64_t last_fetch_titles = 0;
  int64_t next_fetch_titles = 0;
  int64_t titles_missing = 0;
  std::string last_error_kind;
  std::optional<Time> last_error_at;
  static constexpr json::FieldOption json_options[] = {
      {"last_fetch_at", json::kOmitEmpty},     {"next_fetch_at", json::kOmitEmpty},
      {"requests_left", json::kOmitEmpty},     {"last_error", json::kOmitEmpty},
      {"requests_per_day", json::kOmitEmpty},  {"last_fetch_titles", json::kOmitEmpty},
      {"next_fetch_titles", json::kOmitEmpty}, {"last_error_kind", json::kOmitEmpty},
      {"last_error_at", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "sources", .doc = "Every source: the chosen ones first in the admin's order"},
      {.member = "next_fetch_at",
       .doc = "When the next titles are due; absent while scores are off or without a key"},
      {.member = "requests_left",
       .doc = "MDBList requests left today on the key's account; lists and scores share them"},
      {.member = "fetching",
       .doc = "A fetch is running, or titles are left and the next fetch follows within minutes"},
      {.member = "last_error_kind", .one_of = "refused|limit|unreachable|other"}};
};
BOOST_DESCRIBE_STRUCT(RatingsOverview, (),
                      (sources, titles, titles_with_scores, last_fetch_at, next_fetch_at,
                       requests_left, last_error, fetching, requests_per_day, last_fetch_titles,
                       next_fetch_titles, titles_missing, last_error_kind, last_error_at))

struct RefreshRatingsInput {
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The movie's or show's id in this server"}};
};
BOOST_DESCRIBE_STRUCT(RefreshRatingsInput, (), (id))

// The service's callbacks: a fetch that stored scores sends
// "ratings.changed" {}, a change of the switch or the sources sends
// "library.changed" for library 0, both to everyone. Nothing without a bus.
std::function<void()> ratings_fetched_publisher(events::Bus* bus);
std::function<void()> ratings_changed_publisher(events::Bus* bus);

}  // namespace vc::api

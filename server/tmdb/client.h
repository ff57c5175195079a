// The server's one client of TMDB's API version 3. Every request of every
// endpoint goes through one private request path, so all callers share one
// key, one rate limit (20 requests per second, bursts of 10), one retry
// policy and one 4 MiB reply limit. Nothing is cached and nothing is logged
// here; callers decide both.
//
//   auto client = vc::tmdb::Client::new_with({.key = cfg.api_key, .base_url = cfg.base_url});
//   auto hits = client->search_movies(ctx, "Alien", 1979);
//   if (!hits && hits.error().is(vc::tmdb::kErrNotFound)) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "httpx/httpx.h"
#include "httpx/service_link.h"
#include "httpx/token_bucket.h"
#include "tmdb/records.h"

namespace vc::tmdb {

// Compared by identity, also through wrapping (err.is(kErrNotFound)).
inline const Sentinel kErrNoApiKey{ErrorKind::Unavailable, "tmdb: no API key configured"};
inline const Sentinel kErrInvalidApiKey{ErrorKind::Unauthenticated, "tmdb: invalid API key"};
inline const Sentinel kErrNotFound{ErrorKind::NotFound, "tmdb: not found"};

// Marks a refusal of TMDB as a whole: still throttled after the retries.
struct Outage final : ErrorDetail {};
// Whether an error is TMDB's as a whole (no key, a refused key, no answer:
// the transport's own error, throttled past the retries), so a batch of
// requests should stop; any other error belongs to the one title asked for.
inline bool outage(const Error& err) {
  return err.is(kErrNoApiKey) || err.is(kErrInvalidApiKey) || err.as<Outage>() != nullptr ||
         err.as<httpx::UrlError>() != nullptr;
}

// The public service's address, used when the configured one is empty.
inline constexpr std::string_view kDefaultBaseURL = "https://api.themoviedb.org/3";
// The longest reply body read; longer replies are errors.
inline constexpr int64_t kMaxReplyBytes = int64_t{4} << 20;
// The longest wait a 429's Retry-After may ask for.
inline constexpr Duration kMaxRetryAfter = std::chrono::seconds(30);

// Query parameters: key → values. Keys are kept (and sent) in ascending
// byte order.
using Params = std::map<std::string, std::vector<std::string>>;

// One title of a list, the same for movies and shows.
struct ListItem {
  std::string media_type;  // "movie" or "tv"
  int64_t id = 0;          // at least 1
  std::string title;       // a movie's title or a show's name
  std::string date;        // release or first air date, year-month-day, or empty
  std::string poster_path;
  double popularity = 0;

  bool operator==(const ListItem&) const = default;
};

// One page of a paged list.
struct Page {
  std::vector<ListItem> items;
  int64_t number = 1;       // the page number, at least 1
  int64_t total_pages = 0;  // as TMDB sent it
};

class Client {
 public:
  struct Options {
    std::string key;                              // trimmed; empty: TMDB is not configured
    std::string base_url;                         // empty: kDefaultBaseURL; trailing "/" removed
    std::shared_ptr<httpx::TokenBucket> limiter;  // absent: 20 per second, burst 10
    Duration backoff{0};                          // 0 or less: 1 s
    std::shared_ptr<httpx::Client> http;          // absent: one with a 20 s exchange time-out
    Clock* clock = nullptr;                       // absent: the system clock
    // A uniform draw from [0, 1) for the retry jitter; absent: a seeded engine.
    std::function<double()> random;
  };

  static std::unique_ptr<Client> new_with(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The current key; empty means TMDB is not configured.
  std::string key() const;
  void set_api_key(std::string_view key);
  const std::string& base_url() const { return link_.base_url; }

  // Tests a key without installing it: ok when TMDB accepts it,
  // kErrInvalidApiKey when it refuses it, kErrNoApiKey for an empty key.
  Status verify(const Context& ctx, std::string_view key) const;

  // ---- Titles ----
  Result<std::vector<MovieResult>> search_movies(const Context& ctx, std::string_view query,
                                                 int year) const;
  Result<std::vector<TVResult>> search_tv(const Context& ctx, std::string_view query,
                                          int year) const;
  Result<Movie> get_movie(const Context& ctx, int64_t id) const;
  Result<TVShow> get_tv(const Context& ctx, int64_t id) const;
  Result<Season> get_season(const Context& ctx, int64_t show_id, int64_t number) const;
  // kind "show" reads the show, anything else the movie.
  Result<Score> get_score(const Context& ctx, std::string_view kind, int64_t id) const;
  Result<Videos> get_movie_videos(const Context& ctx, int64_t id) const;
  Result<ReleaseDates> get_movie_release_dates(const Context& ctx, int64_t id) const;
  Result<ContentRatings> get_tv_content_ratings(const Context& ctx, int64_t id) const;
  // The show's TheTVDB id; 0 when TMDB has none.
  Result<int64_t> tvdb_id(const Context& ctx, int64_t id) const;
  // source: "imdb_id" or "tvdb_id".
  Result<FindResults> find(const Context& ctx, std::string_view external_id,
                           std::string_view source) const;
  Result<std::vector<EpisodeGroupSummary>> get_episode_groups(const Context& ctx,
                                                              int64_t show_id) const;
  Result<EpisodeGroup> get_episode_group(const Context& ctx, std::string_view group_id) const;
  Result<std::vector<Poster>> get_movie_posters(const Context& ctx, int64_t id) const;
  Result<std::vector<Poster>> get_tv_posters(const Context& ctx, int64_t id) const;
  Result<std::vector<Poster>> get_season_posters(const Context& ctx, int64_t show_id,
                                                 int64_t number) const;
  Result<CollectionDetails> get_collection(const Context& ctx, int64_t id) const;

  // ---- Lists, charts and discovery ----
  // media_type "movie", "tv" or "all"; window "day" or "week".
  Result<Page> trending(const Context& ctx, std::string_view media_type, std::string_view window,
                        int64_t page) const;
  // Charts: movie popular, top_rated, now_playing, upcoming; tv popular,
  // top_rated, on_the_air, airing_today.
  Result<Page> chart(const Context& ctx, std::string_view media_type, std::string_view chart,
                     int64_t page) const;
  // The filters are copied; include_adult is always sent as "false".
  Result<Page> discover(const Context& ctx, std::string_view media_type, const Params& filters,
                        int64_t page) const;
  // A user's public list; entries that do not name their media type are dropped.
  Result<Page> list(const Context& ctx, int64_t list_id, int64_t page) const;
  // Every part of a collection, in TMDB's order, as movies unless a part says otherwise.
  Result<std::vector<ListItem>> collection(const Context& ctx, int64_t id) const;
  Result<std::vector<Genre>> genres(const Context& ctx, std::string_view media_type) const;
  // One title as a list item; kErrNotFound when the reply names no usable title.
  Result<ListItem> summary(const Context& ctx, std::string_view media_type, int64_t id) const;

 private:
  Client(Options options);

  // The one request path: GETs base + path + "?" + the form-encoded
  // parameters (plus the key), retrying as the policy says, and hands back
  // the reply's JSON with null members dropped.
  Result<json::value> get(const Context& ctx, const std::string& path, Params params) const;
  template <class T>
  Result<T> get_as(const Context& ctx, const std::string& path, Params params = {}) const;

  Duration backoff_for(int attempt) const;
  Result<Page> page(const Context& ctx, const std::string& path, Params params,
                    std::string_view default_media_type, int64_t page) const;
  Result<std::vector<Poster>> posters(const Context& ctx, const std::string& path) const;

  mutable std::shared_mutex mu_;
  std::string api_key_;  // guarded by mu_
  Duration backoff_;
  Clock* clock_;
  std::function<double()> random_;
  httpx::ServiceLink link_;
};

// The movie's certification for a country: the first non-empty theatrical
// (type 3) one of the country's first result, else its first non-empty one.
std::string certification(const ReleaseDates& dates, std::string_view country);
// The show's rating for a country, trimmed; empty when there is none.
std::string certification(const ContentRatings& ratings, std::string_view country);

// Form encoding of a query: keys ascending, values escaped, space as "+".
std::string encode_query(const Params& params);
// One path segment, escaped.
std::string escape_path_segment(std::string_view s);

}  // namespace vc::tmdb

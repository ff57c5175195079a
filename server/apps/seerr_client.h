// Seerr, the request manager a household may run beside Radarr and Sonarr,
// through its version 1 API. Calls made for a person carry X-Api-User with
// their Seerr user id, so Seerr records them as theirs and applies their
// permissions; without it the key acts as its owner.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_client.h"
#include "base/time.h"

namespace vc::apps {

inline constexpr int64_t kSeerrMaxBody = int64_t{16} << 20;

struct SeerrStatus {
  std::string version;
  std::string commit_tag;
};
BOOST_DESCRIBE_STRUCT(SeerrStatus, (), (version, commit_tag))

// Seerr's permission bits the server tests.
enum SeerrPermission : int64_t {
  kSeerrAdmin = 2,
  kSeerrAutoApprove = 16,
  kSeerrRequest = 32,
  kSeerrManageRequests = 128,
  kSeerrAutoApproveMovie = 256,
  kSeerrAutoApproveTv = 512,
  kSeerrRequestMovie = 262144,
  kSeerrRequestTv = 524288,
};

struct SeerrUser {
  int64_t id = 0;
  std::string display_name;
  std::string username;
  std::string email;
  std::string plex_username;
  std::string jellyfin_username;
  int64_t permissions = 0;

  // Administrators pass every test; others need one of the bits.
  bool has(std::initializer_list<int64_t> bits) const;
  bool can_request(std::string_view media_type) const;
  bool auto_approved(std::string_view media_type) const;
};
BOOST_DESCRIBE_STRUCT(SeerrUser, (),
                      (id, display_name, username, email, plex_username, jellyfin_username,
                       permissions))

struct SeerrSeason {
  int64_t season_number = 0;
  std::string name;
  int64_t episode_count = 0;
  std::string air_date;
};
BOOST_DESCRIBE_STRUCT(SeerrSeason, (), (season_number, name, episode_count, air_date))

struct SeasonStatus {
  int64_t season_number = 0;
  int64_t status = 0;
};
BOOST_DESCRIBE_STRUCT(SeasonStatus, (), (season_number, status))

struct DownloadEpisode {
  int64_t season_number = 0;
  int64_t episode_number = 0;
};
BOOST_DESCRIBE_STRUCT(DownloadEpisode, (), (season_number, episode_number))

struct DownloadStatus {
  std::string status;
  double size = 0;
  double size_left = 0;
  std::optional<Time> estimated_completion_time;
  std::optional<DownloadEpisode> episode;
};
BOOST_DESCRIBE_STRUCT(DownloadStatus, (),
                      (status, size, size_left, estimated_completion_time, episode))

// What a request is for (Seerr's media record without its requests).
struct RequestMedia {
  int64_t id = 0;
  int64_t tmdb_id = 0;
  std::string media_type;
  int64_t status = 0;
  std::vector<SeasonStatus> seasons;
};
BOOST_DESCRIBE_STRUCT(RequestMedia, (), (id, tmdb_id, media_type, status, seasons))

struct MediaRequest {
  int64_t id = 0;
  int64_t status = 0;
  std::string type;
  bool is4k = false;
  std::optional<Time> created_at;
  std::optional<SeerrUser> requested_by;
  std::vector<SeasonStatus> seasons;
  std::optional<RequestMedia> media;

  // The season numbers, in order; empty when there are none.
  std::vector<int64_t> season_numbers() const;
};
BOOST_DESCRIBE_STRUCT(MediaRequest, (),
                      (id, status, type, is4k, created_at, requested_by, seasons, media))

// What Seerr knows of a title.
struct MediaInfo {
  int64_t id = 0;  // Seerr's own media id
  int64_t tmdb_id = 0;
  std::string media_type;
  int64_t status = 0;
  std::vector<SeasonStatus> seasons;
  std::vector<MediaRequest> requests;
  std::vector<DownloadStatus> download_status;
};
BOOST_DESCRIBE_STRUCT(MediaInfo, (),
                      (id, tmdb_id, media_type, status, seasons, requests, download_status))

struct Media {
  int64_t id = 0;          // the TMDB id
  std::string media_type;  // "movie", "tv", or another kind in searches
  std::string title;       // movies
  std::string name;        // series
  std::string release_date;
  std::string first_air_date;
  std::string overview;
  std::string poster_path;
  double popularity = 0;
  std::vector<SeerrSeason> seasons;
  std::optional<MediaInfo> media_info;

  const std::string& label() const { return title.empty() ? name : title; }
  const std::string& date() const { return release_date.empty() ? first_air_date : release_date; }
};
BOOST_DESCRIBE_STRUCT(Media, (),
                      (id, media_type, title, name, release_date, first_air_date, overview,
                       poster_path, popularity, seasons, media_info))

struct SeerrIssue {
  int64_t id = 0;
};
BOOST_DESCRIBE_STRUCT(SeerrIssue, (), (id))

struct RequestCounts {
  int64_t pending = 0;
};
BOOST_DESCRIBE_STRUCT(RequestCounts, (), (pending))

struct PublicSettings {
  std::string application_title;
  std::string application_url;  // where people open Seerr
};
BOOST_DESCRIBE_STRUCT(PublicSettings, (), (application_title, application_url))

class SeerrClient {
 public:
  SeerrClient() = default;
  // address as base_url gave it (only trailing "/" are dropped here); http
  // may be null (a client of its own).
  SeerrClient(std::string_view address, std::string_view key, std::shared_ptr<httpx::Client> http);

  const AppClient& api() const { return api_; }

  // The version; "that address doesn't answer as Seerr" without one, and
  // "the API key was refused" when the key is not taken.
  Result<SeerrStatus> status(const Context& ctx) const;
  // Every user, 100 a page, at most 50 pages.
  Result<std::vector<SeerrUser>> users(const Context& ctx) const;
  Result<Media> movie(const Context& ctx, int64_t tmdb_id) const;
  Result<Media> tv(const Context& ctx, int64_t tmdb_id) const;
  Result<Media> lookup(const Context& ctx, std::string_view media_type, int64_t tmdb_id) const;
  // One page of the search, movies and shows only.
  Result<std::vector<Media>> search(const Context& ctx, std::string_view query) const;
  // A request as the user; Seerr's 202 without a request is an AppError 202
  // with Seerr's words, any other answer without one a ForeignAnswer.
  Result<MediaRequest> request(const Context& ctx, int64_t user, std::string_view media_type,
                               int64_t tmdb_id, const std::vector<int64_t>& seasons) const;
  Result<std::vector<MediaRequest>> user_requests(const Context& ctx, int64_t user,
                                                  int64_t how_many) const;
  Status delete_request(const Context& ctx, int64_t user, int64_t request_id) const;
  Result<int64_t> create_issue(const Context& ctx, int64_t user, int64_t media_id,
                               int64_t issue_type, std::string_view message, int64_t season,
                               int64_t episode) const;
  Status delete_media(const Context& ctx, int64_t media_id) const;
  Status run_job(const Context& ctx, std::string_view job_id) const;
  Result<PublicSettings> public_settings(const Context& ctx) const;
  Result<RequestCounts> request_counts(const Context& ctx) const;

 private:
  // The call with Seerr's query form ("%20" for spaces), accepted statuses
  // 200, 201, 204 and extra ones, and X-Api-User for a user above 0.
  Call call(std::string method, std::string path, const Query& query, int64_t user,
            std::vector<int> extra = {}) const;

  AppClient api_;
};

}  // namespace vc::apps

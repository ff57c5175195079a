// Radarr (movies) and Sonarr (series) through their version 3 API: one call
// per operation the integrations need. Objects the app owns (a title being
// added, a series' monitoring, the server's webhook) are changed by reading
// the app's own JSON object, setting only the keys the server owns and
// sending the whole object back, so every setting the server does not know
// survives as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_client.h"
#include "apps/arr_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vc::apps {

inline constexpr std::string_view kRadarr = "radarr";
inline constexpr std::string_view kSonarr = "sonarr";
inline constexpr int64_t kArrMaxBody = int64_t{64} << 20;

// Carried by the error of ArrClient::status when the address answers as the
// other app: what it said of itself.
struct OtherApp final : ErrorDetail {
  SystemStatus seen;
};

// The normalised base address of an app: http or https with a host, no user
// name or password, no query, no fragment, no trailing "/" (a sub-path
// stays).
Result<std::string> base_url(std::string_view address);

// The grab that produced an imported file: the first import with a download
// id (and, when both are known, the same imported path), then the first
// grab of that download; 0 when there is none.
int64_t failed_grab(const std::vector<HistoryRecord>& records, std::string_view imported_path);

// The app's seasons list with `monitored` rewritten: listed seasons on,
// others off unless keep_others. Non-object entries are left alone.
json::value monitor_seasons(const json::value& seasons, const std::vector<int64_t>& numbers,
                            bool keep_others);
// The listed seasons switched off, everything else as it was.
json::value unmonitor_seasons(const json::value& seasons, const std::vector<int64_t>& numbers);

class ArrClient {
 public:
  // kind "radarr" or "sonarr"; http may be null (a client of its own).
  static Result<ArrClient> create(std::string_view kind, std::string_view address,
                                  std::string_view key, std::shared_ptr<httpx::Client> http);

  const std::string& kind() const { return kind_; }
  const AppClient& api() const { return api_; }
  // A copy for slow calls (120 s an exchange).
  ArrClient patient() const;

  // The app's status. An address that answers as the other app fails
  // "that address is Sonarr, not radarr" with an OtherApp detail.
  Result<SystemStatus> status(const Context& ctx) const;

  Result<std::vector<Movie>> movies(const Context& ctx) const;
  Result<Movie> movie(const Context& ctx, int64_t id) const;
  Result<Movie> add_movie(const Context& ctx, int64_t tmdb_id, std::string_view root_folder,
                          int64_t quality_profile_id) const;
  Status set_movies_monitored(const Context& ctx, const std::vector<int64_t>& ids,
                              bool monitored) const;
  Status search_movies(const Context& ctx, const std::vector<int64_t>& ids) const;
  Status delete_movie(const Context& ctx, int64_t id, bool delete_files, bool exclude) const;
  Status delete_movie_file(const Context& ctx, int64_t id) const;
  Result<std::vector<HistoryRecord>> movie_history(const Context& ctx, int64_t movie_id) const;

  Result<std::vector<Series>> series(const Context& ctx) const;
  Result<Series> series_by_id(const Context& ctx, int64_t id) const;
  Result<Series> add_series(const Context& ctx, int64_t tvdb_id, std::string_view root_folder,
                            int64_t quality_profile_id, const std::vector<int64_t>& seasons) const;
  Status monitor_seasons(const Context& ctx, int64_t series_id, const std::vector<int64_t>& seasons,
                         bool monitor) const;
  Status set_series_monitored(const Context& ctx, int64_t series_id, bool monitored) const;
  Result<std::vector<Episode>> episodes(const Context& ctx, int64_t series_id) const;
  Status set_episodes_monitored(const Context& ctx, const std::vector<int64_t>& ids,
                                bool monitored) const;
  Status search_episodes(const Context& ctx, const std::vector<int64_t>& ids) const;
  Status search_season(const Context& ctx, int64_t series_id, int64_t season) const;
  Result<std::vector<EpisodeFile>> episode_files(const Context& ctx, int64_t series_id) const;
  Status delete_episode_files(const Context& ctx, const std::vector<int64_t>& ids) const;
  Status delete_series(const Context& ctx, int64_t id, bool delete_files, bool exclude) const;
  Result<std::vector<HistoryRecord>> episode_history(const Context& ctx, int64_t episode_id) const;

  // A movie's (Radarr) or series' (Sonarr) extra files.
  Result<std::vector<ExtraFile>> extra_files(const Context& ctx, int64_t id) const;
  // The download queue, 250 a page, at most 20 pages.
  Result<std::vector<QueueItem>> queue(const Context& ctx) const;
  Status mark_failed(const Context& ctx, int64_t history_id) const;
  // POST /command with name and every field.
  Status command(const Context& ctx, std::string_view name, const json::object& fields) const;
  Result<std::vector<RootFolder>> root_folders(const Context& ctx) const;
  Result<std::vector<QualityProfile>> quality_profiles(const Context& ctx) const;
  Result<MediaManagement> media_management(const Context& ctx) const;

  // Writes the server's webhook into the app as its notification named
  // "VellumCast": updated when there, else made from the app's template.
  Status connect_webhook(const Context& ctx, std::string_view hook_url, std::string_view user,
                         std::string_view password) const;

 private:
  ArrClient(std::string kind, AppClient api) : kind_(std::move(kind)), api_(std::move(api)) {}

  Result<json::object> read_object(const Context& ctx, const std::string& path) const;
  Status put_object(const Context& ctx, const std::string& path, json::object obj) const;

  std::string kind_;
  AppClient api_;
};

}  // namespace vc::apps

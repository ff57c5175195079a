// Radarr, Sonarr and Seerr faked on 127.0.0.1, for the tests of everything
// that talks to the apps and, as the program vellumcast-fake-apps, for
// trying the server by hand. One instance is one app. It answers every call
// the server makes with the apps' statuses and error bodies
// ({"message":…}, [{"errorMessage":…}], a bare 401 for a wrong key) and
// keeps the app's objects whole, so a test sees any key a client dropped.
//
// Saving a notification first sends a "Test" event to its url with its
// Basic user and password, as the apps do, and refuses the save when that
// call fails. Beside the API:
//   GET  /fake/requests  every request seen (method, path, query, apiUser,
//                        keyMatched, body), never the key itself
//   POST /fake/script    {"path":…, "replies":[{"status":…, "body":…,
//                        "delayMs":…, "headers":[{"name":…, "value":…}]}]}:
//                        the next replies of that path, before anything else
//   POST /fake/slow      {"path":…, "delayMs":…}: every later answer of
//                        that path waits so long first (0: no longer)
//   POST /fake/event     its body sent as an app event to the saved
//                        "VellumCast" notification; answers {"status":…}
//
//   vc::apps::FakeApps radarr({.app = "radarr", .key = "k"});
//   auto client = vc::apps::ArrClient::create("radarr", radarr.base_url(), "k", nullptr);
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/app_client.h"
#include "base/error.h"
#include "base/json.h"
#include "httpx/fake_server.h"

namespace vc::apps {

struct FakeAppsOptions {
  std::string app = "radarr";  // "radarr", "sonarr" or "seerr"
  std::string key = "key";
  std::string version;  // empty: Radarr 5.14.0, Sonarr 4.0.9, Seerr 3.0.1
  std::string root;     // the root folder; empty: "/movies" or "/tv"
  int64_t queue = 0;    // queue items made at start
  bool empty = false;   // no titles at start
  int64_t users = 3;    // Seerr's users (the first three are set ones)
  // How long every answer of the API waits before it goes (an app on a
  // small NAS); 0: at once.
  Duration slow{0};
};

// One request as the fake saw it.
struct FakeAppsRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // as sent
  std::string api_user;
  bool key_matched = false;
  std::string body;
};
BOOST_DESCRIBE_STRUCT(FakeAppsRequest, (), (method, path, query, api_user, key_matched, body))

class FakeApps {
 public:
  // Seerr refuses requests for this TMDB id with a 202 and its words.
  static constexpr int64_t kRefusedTmdb = 11;

  // On a port the system chooses; a failure to listen aborts the test.
  explicit FakeApps(FakeAppsOptions options);
  // On 127.0.0.1:port (0: any free one); an unknown app or a port in use
  // is an error.
  static Result<std::unique_ptr<FakeApps>> listen(uint16_t port, FakeAppsOptions options);
  ~FakeApps();
  FakeApps(const FakeApps&) = delete;
  FakeApps& operator=(const FakeApps&) = delete;

  // "http://127.0.0.1:<port>": the address an admin enters.
  std::string base_url() const;
  const FakeAppsOptions& options() const { return options_; }

  std::vector<FakeAppsRequest> requests() const;
  // Requests of one method and path (without the query).
  std::vector<FakeAppsRequest> requests(std::string_view method, std::string_view path) const;
  // The next replies of a path (the whole path, "/api/v3/movie").
  void script(const std::string& path, std::vector<httpx::FakeReply> replies);
  // Every later answer of a path waits this long first, scripted ones
  // without a delay of their own too; 0: the options' slow again.
  void slow(const std::string& path, Duration wait);
  // The notifications as stored.
  json::array notifications() const;
  // Sends an app event to the saved "VellumCast" notification; its status.
  Result<int> send_event(const json::value& body);

  void stop();

 private:
  explicit FakeApps(FakeAppsOptions options, std::unique_ptr<httpx::FakeServer> server);
  void seed();
  httpx::FakeReply handle(const httpx::FakeRequest& req);
  httpx::FakeReply answer(const httpx::FakeRequest& req);
  Duration slow_for(const std::string& path) const;
  httpx::FakeReply arr(const httpx::FakeRequest& req, std::string_view path);
  httpx::FakeReply seerr(const httpx::FakeRequest& req, std::string_view path);
  httpx::FakeReply save_notification(const httpx::FakeRequest& req, int64_t id);
  Result<int> post_event(const json::object& notification, const json::value& body);

  FakeAppsOptions options_;
  mutable std::mutex mu_;
  std::vector<FakeAppsRequest> log_;                             // guarded by mu_
  std::map<std::string, std::deque<httpx::FakeReply>> scripts_;  // guarded by mu_
  std::map<std::string, Duration> slow_;                         // guarded by mu_
  std::vector<json::object> titles_;                             // movies or series, guarded by mu_
  std::vector<json::object> episodes_;                           // guarded by mu_
  std::vector<json::object> episode_files_;                      // guarded by mu_
  std::vector<json::object> history_;                            // guarded by mu_
  std::vector<json::object> queue_;                              // guarded by mu_
  std::vector<json::object> notifications_;                      // guarded by mu_
  std::vector<json::object> users_;                              // Seerr, guarded by mu_
  std::vector<json::object> requests_made_;                      // Seerr, guarded by mu_
  std::vector<json::object> issues_;                             // Seerr, guarded by mu_
  int64_t next_id_ = 100;                                        // guarded by mu_
  std::unique_ptr<httpx::FakeServer> server_;
};

}  // namespace vc::apps

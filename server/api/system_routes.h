// The system routes: which server this is, and whether it is alive.
#pragma once

#include <optional>
#include <string>

#include "api/schema.h"
#include "base/time.h"

namespace vc::api {

// The defaults already describe a live server, so a handler has to fill in the version, the time
// and the TMDB flag.
struct Health {
  std::string status = "ok";
  std::string version;
  Time time;
  bool tmdbConfigured = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "status", .one_of = "ok"},
      {.member = "time", .doc = "The current time in UTC"},
  };
};
// Boost.Describe knows only the members listed here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(Health, (), (status, version, time, tmdbConfigured))

// The API level apps check.
inline constexpr int kApiLevel = 46;

struct ServerInfo {
  std::string platform;
  std::string host;
  std::string install;
  std::string id;
  std::string name;
  std::string version;
  // Starts at kApiLevel, so a ServerInfo made without setting it reports 46.
  int64_t apiLevel = kApiLevel;
  bool setupRequired = false;
  bool turnstile = false;
  std::string challenge;
  bool casting = false;
  std::string castAppId;
  bool passkeys = false;
  bool restoreKeys = false;
  // These members are left out of the JSON when empty, so a reader must take a missing one as its
  // default.
  static constexpr json::FieldOption json_options[] = {
      {"platform", json::kOmitEmpty},    {"host", json::kOmitEmpty},
      {"install", json::kOmitEmpty},     {"challenge", json::kOmitEmpty},
      {"castAppId", json::kOmitEmpty},   {"passkeys", json::kOmitEmpty},
      {"restoreKeys", json::kOmitEmpty},
  };
  // The values in one_of are separated by bars. An empty install or challenge is not among them,
  // as json_options leaves it out.
  static constexpr FieldRule api_fields[] = {
      {.member = "platform", .doc = "The server's operating system"},
      {.member = "install", .one_of = "macos-app|windows-app|docker|deb|rpm|binary"},
      {.member = "id", .doc = "Stable random id; apps remember servers by it"},
      {.member = "challenge", .one_of = "turnstile|recaptcha"},
  };
};
BOOST_DESCRIBE_STRUCT(ServerInfo, (),
                      (platform, host, install, id, name, version, apiLevel, setupRequired,
                       turnstile, challenge, casting, castAppId, passkeys, restoreKeys))

}  // namespace vc::api

// The system routes: which server this is, and whether it is alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::api {

// What the system routes use. The settings and the sign-in link may be
// absent (the frame built only for its document has none): the answers
// then leave out what that service would tell.
struct SystemDeps {
  std::string version;
  std::string host;  // container platform, when known
  Clock& clock = system_clock();
  Always<const netguard::Guard> net;
  Always<std::string()> install_kind;      // "" without an update checker
  Always<bool()> tmdb_configured;          // false without a metadata matcher
  Always<bool()> disk_full;                // the database's last write met a full disk
  Always<bool()> database_damaged;         // a statement or the check met a damaged page
  const settings::Store& settings;         // the server's id and name
  std::shared_ptr<SignIn> auth;            // never null
  Always<Challenge> challenge;             // ChallengeOff: no bot check
  std::optional<std::string> cast_app_id;  // set while casting is on
};

struct Health {
  std::string status = "ok";
  std::string version;
  Time time;
  bool tmdb_configured = false;
  // The server's last write failed for a full disk (until one succeeds).
  bool disk_full = false;
  // The database file is damaged (a statement or the check after start met
  // a damaged page): what reads those pages fails until it is restored.
  bool database_damaged = false;
  std::string warning;  // what the person should do about it
  static constexpr json::FieldOption json_options[] = {
      {"disk_full", json::kOmitEmpty},
      {"database_damaged", json::kOmitEmpty},
      {"warning", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "status", .one_of = "ok"},
      {.member = "time", .doc = "The current time in UTC"},
      {.member = "disk_full",
       .doc = "The server's last write failed because its disk is full; writes fail until "
              "space is freed"},
      {.member = "database_damaged",
       .doc = "The server's database file is damaged; what reads its damaged part fails until "
              "it is restored from a backup"},
  };
};
BOOST_DESCRIBE_STRUCT(Health, (),
                      (status, version, time, tmdb_configured, disk_full, database_damaged,
                       warning))

// The API level apps check.
inline constexpr int kApiLevel = 46;

struct ServerInfo {
  std::string platform;
  std::string host;
  std::string install;
  std::string id;
  std::string name;
  std::string version;
  int64_t api_level = kApiLevel;
  bool setup_required = false;
  bool turnstile = false;
  std::string challenge;
  std::string challenge_site_key;
  bool casting = false;
  std::string cast_app_id;
  bool passkeys = false;
  bool restore_keys = false;
  static constexpr json::FieldOption json_options[] = {
      {"platform", json::kOmitEmpty},
      {"host", json::kOmitEmpty},
      {"install", json::kOmitEmpty},
      {"challenge", json::kOmitEmpty},
      {"challenge_site_key", json::kOmitEmpty},
      {"cast_app_id", json::kOmitEmpty},
      {"passkeys", json::kOmitEmpty},
      {"restore_keys", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "platform", .doc = "The server's operating system"},
      {.member = "install", .one_of = "macos-app|windows-app|docker|deb|rpm|binary"},
      {.member = "id", .doc = "Stable random id; apps remember servers by it"},
      {.member = "challenge", .one_of = "turnstile|recaptcha"},
      {.member = "challenge_site_key", .doc = "The active check's public site key, for its widget"},
  };
};
BOOST_DESCRIBE_STRUCT(ServerInfo, (),
                      (platform, host, install, id, name, version, api_level, setup_required,
                       turnstile, challenge, challenge_site_key, casting, cast_app_id, passkeys,
                       restore_keys))

}  // namespace vc::api

// The server settings document (GET and PUT /api/settings) and the TMDB key
// test. Services the server runs without are left out of the record as null
// and the document answers for them as the services would when absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/deps.h"

namespace vc::metadata {
class Matcher;
}
namespace vc::trailers {
class YouTubeSwitch;
}

namespace vc::api {

struct SettingsDeps {
  const settings::Store* settings = nullptr;  // absent: nothing can be stored (503)
  db::Pool* conn = nullptr;
  tmdb::Client* tmdb = nullptr;           // absent: TMDB is not configured
  metadata::Matcher* matcher = nullptr;   // absent: a new key starts no matching
  scanner::Scanner* scanner = nullptr;    // absent: interval 0, nothing re-armed
  playback::Manager* playback = nullptr;  // absent: no capabilities, no re-detection
  upload::Limiter* upload = nullptr;      // absent: "upload" left out, 503 on change
  std::shared_ptr<netguard::Guard> net;   // always set by New
  std::shared_ptr<SignIn> sign_in;        // absent: nobody away from home confirms
  sorting::Articles* articles = nullptr;  // absent: articles skipped
  events::Bus* bus = nullptr;
  trailers::YouTubeSwitch* you_tube = nullptr;  // absent: YouTube trailers off, 503 on change
  std::optional<bool> remote_admin_config;
  bool tmdb_key_from_config = false;
  std::string default_hw_accel;
  std::optional<int64_t> default_hw_device;
  std::string data_dir;
  std::string config_file;
  CastOptions cast;
  std::optional<log::Logger> log;
};

// The hint of a stored secret: "…" and its last four bytes, only for a value
// long enough that those four do not give most of it away.
std::string secret_hint(std::string_view secret);

}  // namespace vc::api

// A device as the server names it: from what a client says about itself,
// filled in from its User-Agent where it said nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vc::activity {

// Activity records speak lower camel case, in the API and in stored rows.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// The key is never sent: it is the client's own id or a hash of its
// User-Agent. `id` is the devices row once the play is recorded.
struct Device {
  std::string key;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  int64_t id = 0;
  static constexpr json::FieldOption json_options[] = {
      {"product", json::kOmitEmpty},
      {"platform", json::kOmitEmpty},
      {"version", json::kOmitEmpty},
      {"id", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Device, (), (id, name, product, platform, version))

// Every value trimmed of white space. An empty key becomes "ua:" and the
// first 16 hex digits of the User-Agent's SHA-256; an empty platform takes
// the system the User-Agent names, an empty product its browser, and an
// empty name "<browser> on <system>", whichever of the two was recognised,
// or "Unknown device".
Device device_from(std::string_view key, std::string_view name, std::string_view product,
                   std::string_view platform, std::string_view version,
                   std::string_view user_agent);

// The system a User-Agent names ("iPhone", "macOS", …), or "".
std::string system_of(std::string_view user_agent);
// The browser a User-Agent names ("Firefox", "curl", …), or "".
std::string browser_of(std::string_view user_agent);

}  // namespace vc::activity

/*
 * Works out a device's key, name, product and platform. What the client sent wins; gaps are filled
 * from the User-Agent by looking for known marks in two ordered tables, where the first hit
 * decides.
 */
#include "activity/device.h"

#include <array>
#include <span>
#include <utility>

#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::activity {
namespace {

struct Sign {
  std::string_view label;
  std::array<std::string_view, 3> marks;  // any one of them; empty ones unused
};

// Tested in order: an iPad's User-Agent also says "Mac OS X", an Android
// one "Linux", Edge's "Chrome/" and "Safari/", Chrome's "Safari/".
constexpr Sign kSystems[] = {
    {"iPhone", {"iPhone"}},
    {"iPad", {"iPad"}},
    {"Android", {"Android"}},
    {"ChromeOS", {"CrOS"}},
    {"macOS", {"Mac OS X", "Macintosh"}},
    {"Windows", {"Windows"}},
    {"Linux", {"Linux"}},
};
constexpr Sign kBrowsers[] = {
    {"Edge", {"Edg/", "EdgiOS/", "EdgA/"}},
    {"Opera", {"OPR/"}},
    {"Firefox", {"Firefox/", "FxiOS/"}},
    {"Chrome", {"CriOS/", "Chrome/"}},
    {"Safari", {"Safari/"}},
};

// The order of the table decides, not the place in the text. Unfilled marks are empty and must be
// skipped, since an empty string is found in every text.
std::string first_match(std::string_view ua, std::span<const Sign> signs) {
  for (const auto& s : signs)
    for (std::string_view m : s.marks)
      if (!m.empty() && ua.find(m) != std::string_view::npos) return std::string(s.label);
  return {};
}

}  // namespace

std::string system_of(std::string_view user_agent) {
  return first_match(user_agent, kSystems);
}

std::string browser_of(std::string_view user_agent) {
  std::string b = first_match(user_agent, kBrowsers);
  if (b.empty() && user_agent.starts_with("curl/")) b = "curl";
  return b;
}

Device device_from(std::string_view key, std::string_view name, std::string_view product,
                   std::string_view platform, std::string_view version,
                   std::string_view user_agent) {
  Device d{std::string(trim(key)), std::string(trim(name)), std::string(trim(product)),
           std::string(trim(platform)), std::string(trim(version))};
  std::string_view ua = trim(user_agent);
  // 8 bytes of the digest make 16 hex digits. Clients with the same User-Agent share a key, and an
  // empty User-Agent still gives one.
  if (d.key.empty()) d.key = "ua:" + crypto::hex_encode(crypto::sha256(ua).substr(0, 8));
  std::string system = system_of(ua);
  std::string browser = browser_of(ua);
  if (d.platform.empty()) d.platform = system;
  if (d.product.empty()) d.product = browser;
  // Built from what the User-Agent shows, not from the product and platform sent: a client that
  // sends only a product but browses with Safari on an iPad is named "Safari on iPad".
  if (d.name.empty()) {
    d.name = !browser.empty() && !system.empty() ? browser + " on " + system
             : !browser.empty()                  ? browser
             : !system.empty()                   ? system
                                                 : "Unknown device";
  }
  return d;
}

}  // namespace vc::activity

/*
 * Derives a picture's key and server path from its address, and decides from the parsed address
 * whether it may be fetched.
 */
#include <boost/url.hpp>

#include "base/text.h"
#include "crypto/crypto.h"
#include "guide/art.h"

namespace vc::guide {

std::string art_key(std::string_view url) {
  return crypto::sha256_hex(url).substr(0, 24);
}

// Keys serve as file names in the cache folder, and this form leaves no room for dots or
// separators.
bool valid_art_key(std::string_view key) {
  if (key.size() != 24) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string art_url(std::string_view key) {
  return "/api/live-tv/art/" + std::string(key);
}

bool art_allowed(std::string_view url, std::string_view picture_base) {
  if (url.size() > 512) return false;
  auto u = boost::urls::parse_uri(url);
  if (!u || u->has_userinfo() || u->has_fragment()) return false;
  if (!picture_base.empty()) {
    auto base = boost::urls::parse_uri(picture_base);
    // A base that can't be parsed allows nothing.
    return base && iequals_ascii(u->scheme(), base->scheme()) &&
           iequals_ascii(u->encoded_host_and_port(), base->encoded_host_and_port());
  }
  // Even an explicit 443 is refused.
  return iequals_ascii(u->scheme(), "https") && !u->has_port() &&
         to_lower_ascii(u->encoded_host()) == kPictureHost;
}

}  // namespace vc::guide

// Listing pictures: keys of picture addresses, which addresses may be
// fetched, and the cache that fetches, keeps and serves them.
#pragma once

#include <string>
#include <string_view>

namespace vc::guide {

// The listings provider's picture host when the configuration names none.
inline constexpr std::string_view kPictureHost = "img.hdhomerun.com";

// 24 lower-case hex digits of the SHA-256 of the address.
std::string art_key(std::string_view url);
bool valid_art_key(std::string_view key);
// The picture's path on this server.
std::string art_url(std::string_view key);

// Whether an address may be fetched: https, no user information, port or
// fragment, at most 512 characters, on the picture host. With a configured
// picture base (tests, trials), its scheme, host and port instead.
bool art_allowed(std::string_view url, std::string_view picture_base);

}  // namespace vc::guide

// Where a passkey works: the host name of the address in the browser (the
// relying party id) and the exact origin it was made at. One server is
// reached under many names, so every ceremony takes its site from the
// request's Origin header.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::passkey {

// Plain http at a name other than localhost, an IP address, a one-label
// name, an origin with a path, query, fragment or user information.
inline const Sentinel kNeedHttps{ErrorKind::Invalid, "passkeys need an https:// address by name"};

struct Site {
  std::string id;      // lower case, no port, brackets or trailing dot
  std::string origin;  // scheme "://" host[:port], lower case
  bool localhost() const { return id == "localhost" || id.ends_with(".localhost"); }
  bool operator==(const Site&) const = default;
};

// The relying party id of a host or host:port (lower case, port and one
// trailing dot dropped), or "" when it cannot be one (an IP address, a
// text with "/", " " or "@").
std::string host_name(std::string_view host);

// The site of a browser Origin value; kNeedHttps when it does not qualify.
Result<Site> site_from_origin(std::string_view origin);

}  // namespace vc::passkey

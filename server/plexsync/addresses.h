// The addresses of Plex Media Servers: an origin an admin picks or that is
// stored with a connection is a plain origin, and no connection goes to an
// unspecified, link-local, multicast or broadcast address or to a cloud
// metadata service; every address actually dialled is screened again, so a
// host name cannot lead around the check. Plain "http" goes only to
// addresses of the home network (loopback, private, 100.64/10, unique
// local): the owner's server token must not cross the internet in clear.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/httpx.h"
#include "netguard/ranges.h"

namespace vc::plexsync {

inline const Sentinel kErrAddressNotAllowed{ErrorKind::PermissionDenied,
                                            "plexsync: address not allowed"};

// The trimmed origin as scheme "://" host[:port], or the address error.
Result<std::string> clean_origin(std::string_view text);
// Whether the server may connect to the address at all.
bool allowed_addr(const netguard::Address& a);
// Whether the address is on the home network: loopback, RFC 1918, 100.64/10
// or unique local.
bool home_addr(const netguard::Address& a);
// The dial check: a numeric address that passes allowed_addr (and, for
// plain HTTP, home_addr); else the address error.
Status allowed_dial(const std::string& address, bool plain_http);

// The two clients for Plex Media Servers, built alike (10 s to connect, 30 s
// for the headers and the whole request, 2 idle connections per host kept
// 60 s, HTTP/2, no proxy, the dial check on every connection): one for
// https origins and one for http origins, whose check also asks home_addr.
struct ServerClients {
  std::shared_ptr<httpx::Client> https;
  std::shared_ptr<httpx::Client> http;
  const std::shared_ptr<httpx::Client>& for_origin(std::string_view origin) const;
};
ServerClients server_http_clients();

}  // namespace vc::plexsync

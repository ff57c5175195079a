// The addresses a client on the home network (a Cast receiver, an app's
// link) may reach this server at, from the request, the listen host and the
// machine's interfaces.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace vc::http {
class Request;
}
namespace vc::netguard {

class Guard;
struct Info;

// The addresses a Cast receiver may use for this server, best first, each
// once: the configured url, the request's own origin when it is HTTPS, the
// LAN addresses with the port (none without a port), then an HTTP origin.
std::vector<std::string> cast_url_list(std::string_view configured, std::string_view origin,
                                       const std::vector<std::string>& lan, int port);
// The LAN addresses a receiver may reach the server on: a private IPv4
// listen host alone; for no listen host or an unspecified one, the private
// home-network IPv4 addresses of the interfaces (IPv4-mapped counted as
// IPv4); nothing for a host name, a loopback or any other address.
std::vector<std::string> lan_addrs(std::string_view listen_host,
                                   const std::function<std::vector<std::string>()>& interfaces);
// The scheme and Host header of the request as a receiver could use them;
// empty for localhost, tailnet and loopback names.
std::string own_origin(const http::Request& req, const Guard* guard);

// The host the request came to, as the guard reads it (a trusted proxy's
// X-Forwarded-Host first).
std::string request_host(const Context& ctx, const Guard* net, const http::Request& req);
// The host at which passkeys can work for this request: the host over
// HTTPS; over plain HTTP only a localhost name for a loopback client
// reached directly; otherwise "". The sign-in status and the server
// information both ask auth::Passkeys::site_has_passkeys with it.
std::string passkey_host(const Context& ctx, const Guard* net, const http::Request& req);
// The same from the guard's facts of the request (nullptr: none known), for
// code that runs before the guard's middleware.
std::string passkey_host(const Info* facts, const Guard* net, const http::Request& req);
}  // namespace vc::netguard

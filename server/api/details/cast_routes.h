// The cast token route: a sender signed in with a session gets a 12-hour
// cast token for a Cast receiver on a TV, with the addresses the TV may
// reach this server at; the receiver renews it here with the token itself.
// A cast token opens only the routes that declare the cast fact (fetching
// media, playback decisions, progress, the person's playback preferences,
// live TV channels, and this route), and dies with the sender's session.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/operation.h"

namespace vc::auth {
class Service;
}
namespace vc::netguard {
class Guard;
}

namespace vc::api {

struct CastDeps {
  std::shared_ptr<auth::Service> service;  // never null
  CastOptions cast;                        // enabled off: 404
  Always<const netguard::Guard> net;
  // The machine's interface addresses, read on every call; absent: the
  // platform's own list.
  std::function<std::vector<std::string>()> interfaces;
};

void register_cast(Api& api, const CastDeps& d);

// The addresses a receiver may use for this request, best first.
std::vector<std::string> cast_urls(const http::Request& req, const CastDeps& d);

// Whether a cast token may go on to this path of a route that declares the
// cast fact: the file playback and progress routes only for a file id that
// reads as a signed 64-bit decimal.
bool cast_path_allowed(std::string_view path);

}  // namespace vc::api

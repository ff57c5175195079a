// The routes of the Radarr, Sonarr and Seerr connections: the admin's
// operations (list, connect, read, change, disconnect, test, set up the
// webhook, Seerr's users) and the one the apps call, POST or PUT
// /api/integrations/{id}/webhook, outside the API document and needing no
// sign-in, whose Basic password is the connection's webhook token.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/integration_answers.h"
#include "base/context.h"
#include "base/error.h"
#include "integrations/deleter.h"

namespace vc::integrations {
class Connections;
}
namespace vc::http {
class Request;
}
namespace vc::netguard {
class Guard;
}

namespace vc::api {

struct IntegrationsDeps {
  // A server without integrations gives integrations::Off: every operation
  // answers 503 "integrations are off" and no webhook route is registered.
  integrations::Connections& service;
  const SignIn* sign_in = nullptr;  // never null once built
  Always<const netguard::Guard> net;
  // The configured listen host and port, for the addresses offered to the
  // apps.
  std::string host;
  int port = 0;
  // The interface addresses; absent: the machine's.
  std::function<std::vector<std::string>()> interfaces;
};

// Who asks, as the integrations service takes them: a signed-in person (an
// admin when admin is wanted), then 503 "integrations are off" when the
// service's available() said so. Person::admin holds only where admin work
// is allowed for this request.
enum class Wanted { Anyone, Admin };
Result<integrations::Person> requester(const Context& ctx, Wanted wanted, Status available);

// The account routes' link to Seerr users over the service: an unknown
// Seerr user is a 422, an unreachable Seerr a 502.
std::shared_ptr<SeerrLinks> seerr_links(integrations::Connections& service);
// The Seerr link of a server without integrations: 503 "integrations are
// off", as integrations::Off answers.
std::shared_ptr<SeerrLinks> seerr_links_off();

// Addresses the apps may reach this server at, each once: the LAN
// addresses with the port, the request's own origin, then
// http://127.0.0.1:<port>.
std::vector<std::string> server_addresses(const http::Request* req, const IntegrationsDeps& d);

}  // namespace vc::api

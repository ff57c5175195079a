// The links of the middleware chain, outermost first: request id, fault
// recovery, client trust, stalled-media reset, CORS, cross-origin
// protection, security headers, request log, admin audit, compression and
// ETags, then sign-in, viewer and upload pacing. The router has matched the
// request before the first link runs; links decide by the facts of the
// matched route (facts_of), never by the look of the path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/router.h"

namespace vc::api {

// 1. Takes "X-Request-Id" or makes a process-unique id; kept in the context.
Middleware request_id();
// 2. An exception in any later link answers 500 without a body (or drops a
// response already begun) and is logged once.
Middleware recover_faults();
// 4. Watches GET requests of streamed media routes for stalls while they are
// served, and resets a connection whose client stopped taking bytes; a
// watched stream answers under that rule instead of the write deadline.
Middleware reset_stalled_media(Duration limit);
// 5. CORS for paths under "/api/"; media routes are open to players elsewhere.
Middleware api_cors(CastOptions cast);
// 6. Refuses state-changing requests a browser sent from another origin.
// A request with a non-empty bearer token skips it: such a request must be
// authenticated by that bearer token alone, never by a cookie. Routes that
// declare cross_site (pairing) are let through.
Middleware same_origin(const std::vector<std::string>& trusted_origins);
// 7. Browser security headers and the web client's content security policy.
struct SecurityInputs {
  bool hsts = false;
  Always<Challenge> challenge;
  bool casting = false;
  Always<bool()> youtube;
};
Middleware security_headers(SecurityInputs in);
// 8. One "http" line per request; debug level for media and offline routes
// that answered below 400. Without a logger, the process-wide one at the
// time of each line.
Middleware request_logger(std::optional<log::Logger> logger);
// 10. Compression (never of streamed routes or ranges) and, inside it, weak
// ETags for the routes that declare etag.
Middleware compress();

// A link that passes every request on untouched (for places whose owner
// comes later).
Middleware pass_through();

// The content security policy for a provider's sources and the flags.
std::string content_security_policy(const ChallengeSources& sources, bool casting, bool youtube);
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The client address for logs: the known client, else the peer address.
std::string client_ip(const Request& req);
// The client address ("" when unknown) and its network class ("local",
// "tailnet", "remote") for audit lines.
std::pair<std::string, std::string> client_for_log(const Context& ctx);

inline constexpr std::string_view kCastScriptHost = "www.gstatic.com";
inline constexpr std::string_view kYouTubeEmbedOrigin = "https://www.youtube-nocookie.com";

}  // namespace vc::api

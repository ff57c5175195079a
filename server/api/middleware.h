// The links of the middleware chain, outermost first: request id, fault
// recovery, client trust, stalled-media reset, CORS, cross-origin
// protection, security headers, request log, admin audit, compression and
// ETags, request holder, then sign-in, viewer and upload pacing.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/deps.h"
#include "api/router.h"

namespace vc::api {

// 1. Takes "X-Request-Id" or makes a process-unique id; kept in the context.
Middleware request_id();
// 2. An exception in any later link answers 500 without a body (or drops a
// response already begun) and is logged once.
Middleware recover_faults();
// 4. Watches GET media connections for stalls while they are served, and
// resets a connection whose client stopped taking bytes.
Middleware resetStalledMedia(Duration limit);
// 5. CORS for paths under "/api/".
Middleware apiCORS(CastOptions cast);
// 6. Refuses state-changing requests a browser sent from another origin.
// A request with a non-empty bearer token skips it: such a request must be
// authenticated by that bearer token alone, never by a cookie.
Middleware sameOrigin(const std::vector<std::string>& trusted_origins);
// 7. Browser security headers and the web client's content security policy.
struct SecurityInputs {
  bool hsts = false;
  std::shared_ptr<Challenge> challenge;
  bool casting = false;
  std::function<bool()> youtube;
};
Middleware securityHeaders(SecurityInputs in);
// 8. One "http" line per request.
// Without a logger, the process-wide one at the time of each line.
Middleware requestLogger(std::optional<log::Logger> logger);
// 10. Compression and, inside it, weak ETags for the polled JSON listings.
Middleware compress();
// 11. Keeps the request itself in its context.
Middleware withRequest();
// The request the holder kept; nullptr outside the chain.
Request* RequestFrom(const Context& ctx);

// A link that passes every request on untouched (for places whose owner
// comes later).
Middleware pass_through();

// The content security policy for a provider's sources and the flags.
std::string contentSecurityPolicy(const ChallengeSources& sources, bool casting, bool youtube);
bool etagged(std::string_view path);
bool etagMatches(std::string_view if_none_match, std::string_view etag);

// Path rules.
bool mediaRoute(std::string_view path);  // debug-level request log lines
bool mediaPath(std::string_view path);   // media for CORS and sign-in
bool exemptPath(std::string_view path);  // needs no sign-in
bool castRoute(std::string_view method, std::string_view path);
bool offlineRoute(std::string_view path, std::string* id = nullptr);
bool liveMediaPath(std::string_view path);
bool isTrickplaySheet(std::string_view path);
// The client address for logs: the known client, else the peer address.
std::string clientIP(const Request& req);
// The client address ("" when unknown) and its network class ("local",
// "tailnet", "remote") for audit lines.
std::pair<std::string, std::string> clientForLog(const Context& ctx);

inline constexpr std::string_view kCastScriptHost = "www.gstatic.com";
inline constexpr std::string_view kYouTubeEmbedOrigin = "https://www.youtube-nocookie.com";

}  // namespace vc::api

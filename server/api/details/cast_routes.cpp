/*
 * Serves the one route that both issues a cast token and renews it, and builds the address list
 * that goes out with the token. The credential found in the request context decides between the
 * two: a session issues, a cast token renews. The path rule stands apart from the handler, which
 * never calls it.
 */
#include "api/details/cast_routes.h"

#include "api/details/cast_records.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "base/text.h"
#include "netguard/server_addresses.h"
#include "platform/interfaces.h"

namespace vc::api {
// For "/api/files/12/playback", rest is "12/playback", the tail "playback" and the id "12". Other
// tails pass unchecked; an empty id or one too large for 64 bits is refused.
bool cast_path_allowed(std::string_view path) {
  constexpr std::string_view kFiles = "/api/files/";
  if (!path.starts_with(kFiles)) return true;
  std::string_view rest = path.substr(kFiles.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return true;
  std::string_view tail = rest.substr(slash + 1);
  if (tail != "playback" && tail != "progress") return true;
  return parse_int(rest.substr(0, slash)).has_value();
}

// The configured address comes first, then the origin this request came in on, then the LAN
// addresses with the configured port.
std::vector<std::string> cast_urls(const http::Request& req, const CastDeps& d) {
  const auto interfaces = d.interfaces ? d.interfaces : platform::interface_addresses;
  return netguard::cast_url_list(d.cast.url, netguard::own_origin(req, d.net.get()),
                                 netguard::lan_addrs(d.cast.host, interfaces), d.cast.port);
}

void register_cast(Api& api, const CastDeps& d) {
  // The handler captures d by value, so the service and the interface function stay alive as long
  // as the route does.
  api.op<NoInput, CastToken>(
      {.method = "POST",
       .path = "/api/auth/cast-token",
       .id = "createCastToken",
       .summary = "Get a token for a Cast receiver, or renew one",
       .description =
           "A sender calls this with its session before casting and passes the token to the "
           "receiver, which may use it only to fetch media, ask for playback decisions, report "
           "progress, read the user's playback preferences, play a Live TV channel (start, keep "
           "and stop its session, and read the channels, listings and their pictures; API level "
           "14) and renew it here. It lasts 12 hours and stops working when the sender's session "
           "signs out. Called with a cast token, it returns a fresh one.",
       .tags = {"auth"},
       .cast = true,
       .errors = {401, 404}},
      [d](Call& call, const NoInput&) -> Result<CastToken> {
        // Comes before the look at credentials, so a signed-in session also gets 404 while casting
        // is off.
        if (!d.cast.enabled) return fail(problem(404, "casting is turned off on this server"));
        const Context& ctx = call.ctx();
        TRY(current_user(ctx));
        // Starts as an error only because a Result must hold something; each branch below replaces
        // it or returns.
        Result<auth::SignedToken> made = fail(Error(auth::kNotSignedIn));
        // The session is looked for first, so a request carrying both gets a new token, not a
        // renewal.
        if (std::string session = auth::session_token_from(ctx); !session.empty())
          made = d.service->issue_cast_token(ctx, session);
        else if (std::string cast = auth::cast_token_from(ctx); !cast.empty())
          made = d.service->renew_cast_token(ctx, cast);
        else
          return fail(problem(401, "sign in with a session to cast"));
        // Whichever call failed, the client sees this same 401.
        if (!made) return fail(problem(401, "sign in required"));
        return CastToken{.token = std::move(made->token),
                         .expires_at = Time::from_unix(made->expires_at.unix()),
                         .urls = cast_urls(call.request(), d)};
      });
}

}  // namespace vc::api

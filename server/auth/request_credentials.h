// Where a request's sign-in comes from (the bearer header, the session
// cookie, or a signed token in the access_token query parameter) and where
// authentication leaves the person and the raw tokens for the handlers: the
// request context, under keys only this package holds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/service.h"
#include "base/context.h"
#include "http/http.h"

namespace vc::auth {

// The Authorization header read once for everyone who must tell bearer
// requests apart. A header beginning with exactly "Bearer " gives the rest
// trimmed and bearer = true, even when that rest is empty (as is the bare
// "Bearer" a parser leaves of it); any other header gives itself trimmed and
// bearer = false.
struct BearerHeader {
  std::string token;
  bool bearer = false;
};
BearerHeader bearer_token(const http::Request& req);

// The value of the first session cookie over every Cookie header, "" when
// there is none.
std::string session_cookie_value(const http::Headers& headers);

// The session token a request carries: the bearer token when the header
// has the bearer form (empty or not: the cookie is then never read), else
// the session cookie, else "".
std::string token_from(const http::Request& req);

// The first access_token query parameter, "" when there is none. Only
// signed tokens are read from there, never a session token.
std::string_view query_token(const http::Request& req);

// A request admitted by an offline token: the download record the token
// was made for (the one its route serves) and the raw token.
struct Offline {
  std::string record;
  std::string token;
};

// The raw credentials a request was admitted with, beside the person.
// Media replies repeat the media or cast token in the URLs they hand out.
struct Credentials {
  std::string session_token;  // from the bearer header or the cookie
  std::string media_token;    // a media token, or a cast token on a media route
  std::string cast_token;     // a cast token on a cast route
  std::optional<Offline> offline;
};

// The context of a request signed in as user with these credentials.
Context with_sign_in(const Context& ctx, User user, Credentials credentials);
// The same with a session token alone.
Context with_sign_in(const Context& ctx, User user, std::string session_token);
// The signed-in person, nullptr when the request was not authenticated.
const User* user_from(const Context& ctx);
// The raw session token the request was authenticated with, "" for none
// (also for a request admitted by a signed token).
std::string session_token_from(const Context& ctx);
// The raw media and cast tokens the request was admitted with, "" for none.
std::string media_token_from(const Context& ctx);
std::string cast_token_from(const Context& ctx);
// The offline download the request was admitted for, nullptr for none.
const Offline* offline_from(const Context& ctx);

}  // namespace vc::auth

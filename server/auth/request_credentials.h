// Where a request's sign-in comes from (the bearer header or the session
// cookie) and where authentication leaves the person and the raw token for
// the handlers: the request context, under keys only this package holds.
#pragma once

#include <string>
#include <string_view>

#include "auth/service.h"
#include "base/context.h"
#include "http/http.h"

namespace vc::auth {

// The Authorization header read once for everyone who must tell bearer
// requests apart. A header beginning with exactly "Bearer " gives the rest
// trimmed and bearer = true, even when that rest is empty; any other header
// gives itself trimmed and bearer = false.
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

// The context of a request signed in as user with the raw session token.
Context with_sign_in(const Context& ctx, User user, std::string session_token);
// The signed-in person, nullptr when the request was not authenticated.
const User* user_from(const Context& ctx);
// The raw session token the request was authenticated with, "" for none.
std::string session_token_from(const Context& ctx);

}  // namespace vc::auth

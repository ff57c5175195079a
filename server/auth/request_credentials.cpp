/*
 * Finds the sign-in token in a request's headers or query, and carries the admitted person and
 * tokens through the request context. Both with_sign_in forms end in one immutable SignedIn stored
 * under a single key, and the *_from readers look that object up again, giving nullptr or "" when
 * it is not there.
 */
#include "auth/request_credentials.h"

#include <memory>

#include "base/text.h"

namespace vc::auth {
namespace {

struct SignedIn {
  User user;
  Credentials credentials;
};
// Has internal linkage, so code elsewhere can reach the stored value only through the functions
// below.
const ContextKey<SignedIn> kSignedIn;

}  // namespace

BearerHeader bearer_token(const http::Request& req) {
  std::string_view header = req.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The match is exact in case and space: "Bearer  abc " gives "abc" and true, while "bearer abc"
  // comes back whole with false.
  if (header.starts_with(kScheme)) return {std::string(trim(header.substr(kScheme.size()))), true};
  // NOTE: an HTTP parser takes the white space off the end of a field value,
  // so "Bearer " with an empty token arrives as the bare scheme; it is still
  // a bearer header, or the request would be judged by its cookie.
  if (header == kScheme.substr(0, kScheme.size() - 1)) return {"", true};
  return {std::string(trim(header)), false};
}

std::string session_cookie_value(const http::Headers& headers) {
  for (std::string_view line : headers.get_all("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view pair = trim(line.substr(0, semi));
      // The line moves on before the pair is looked at, so the continue below cannot loop for ever
      // on a piece without '='.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      // Only the first '=' divides the pair, so a value may hold more of them: "a=b=c" is name
      // "a", value "b=c".
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(pair.substr(0, eq)) == kSessionCookie) return std::string(trim(pair.substr(eq + 1)));
    }
  }
  return {};
}

std::string token_from(const http::Request& req) {
  BearerHeader b = bearer_token(req);
  if (b.bearer) return std::move(b.token);
  return session_cookie_value(req.headers());
}

std::string_view query_token(const http::Request& req) {
  return req.query().get("access_token");
}

Context with_sign_in(const Context& ctx, User user, Credentials credentials) {
  return ctx.with_value(kSignedIn, std::make_shared<const SignedIn>(
                                       SignedIn{std::move(user), std::move(credentials)}));
}

Context with_sign_in(const Context& ctx, User user, std::string session_token) {
  return with_sign_in(ctx, std::move(user), Credentials{.session_token = std::move(session_token)});
}

const User* user_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  // Points into the stored SignedIn, so it must not be used after the contexts that hold that
  // object are gone.
  return s ? &s->user : nullptr;
}

std::string session_token_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  return s ? s->credentials.session_token : std::string();
}

std::string media_token_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  return s ? s->credentials.media_token : std::string();
}

std::string cast_token_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  return s ? s->credentials.cast_token : std::string();
}

const Offline* offline_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  // Null in two cases: nobody is signed in, or the sign-in was not made with an offline token.
  return s && s->credentials.offline ? &*s->credentials.offline : nullptr;
}

}  // namespace vc::auth

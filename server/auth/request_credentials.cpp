#include "auth/request_credentials.h"

#include <memory>

#include "base/text.h"

namespace vc::auth {
namespace {

struct SignedIn {
  User user;
  std::string session_token;
};
const ContextKey<SignedIn> kSignedIn;

}  // namespace

BearerHeader bearer_token(const http::Request& req) {
  std::string_view header = req.header("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (header.starts_with(kScheme)) return {std::string(trim(header.substr(kScheme.size()))), true};
  return {std::string(trim(header)), false};
}

std::string session_cookie_value(const http::Headers& headers) {
  for (std::string_view line : headers.get_all("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view pair = trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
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

Context with_sign_in(const Context& ctx, User user, std::string session_token) {
  return ctx.with_value(kSignedIn, std::make_shared<const SignedIn>(
                                       SignedIn{std::move(user), std::move(session_token)}));
}

const User* user_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  return s ? &s->user : nullptr;
}

std::string session_token_from(const Context& ctx) {
  const SignedIn* s = ctx.value(kSignedIn);
  return s ? s->session_token : std::string();
}

}  // namespace vc::auth

#include "api/sign_in_link.h"

#include "auth/request_credentials.h"
#include "auth/service.h"

namespace vc::api {
namespace {

// The whole answer to a request that needs a person and came without one.
// The reason is never told.
constexpr std::string_view kSignInRequired =
    R"({"detail":"sign in required","status":401,"title":"Unauthorized"})"
    "\n";

SessionUser session_user(const auth::User& u) {
  return SessionUser{.id = u.id, .name = u.name, .admin = u.is_admin, .sign_in_id = u.sign_in_id};
}

}  // namespace

Handler ServiceSignIn::middleware(Handler next, CastTokens) {
  return [service = service_, next = std::move(next)](Request& req, ResponseWriter& w) {
    auth::BearerHeader header = auth::bearer_token(req);
    std::string token =
        header.bearer ? std::move(header.token) : auth::session_cookie_value(req.headers());
    if (!token.empty()) {
      auto signed_in = service->authenticate(req.context(), token);
      if (signed_in) {
        if (signed_in->renewed && !header.bearer)
          service->set_cookie(w.headers(), req.context(), token);
        req.set_context(
            auth::with_sign_in(req.context(), std::move(signed_in->user), std::move(token)));
        next(req, w);
        return;
      }
    }
    // A database failure while reading the session counts as no sign-in:
    // public routes still answer, and no one is signed in by accident.
    if (facts_of(req).access == Access::Public) {
      next(req, w);
      return;
    }
    w.headers().set("Content-Type", "application/problem+json");
    w.write_header(401);
    // A client that left cannot be told.
    (void)w.write(kSignInRequired);
  };
}

std::optional<SessionUser> ServiceSignIn::user_from(const Context& ctx) const {
  const auth::User* u = auth::user_from(ctx);
  if (!u) return std::nullopt;
  return session_user(*u);
}

std::string ServiceSignIn::token_from(const Context& ctx) const {
  return auth::session_token_from(ctx);
}

Result<SessionUser> ServiceSignIn::validate_session(const Context& ctx, const std::string& token) {
  auto u = service_->validate_session(ctx, token);
  if (!u) {
    if (u.error().is(auth::kNotSignedIn)) return fail(kNotSignedIn);
    return fail(std::move(u).error());
  }
  return session_user(*u);
}

Result<int64_t> ServiceSignIn::count_users(const Context& ctx) {
  return service_->count_users(ctx);
}

bool ServiceSignIn::site_has_passkeys(const Context&, const std::string&) {
  return false;
}

bool ServiceSignIn::restore_keys_off() const {
  return true;
}

// Only a sign-in read from a session can hold a confirmation; a request
// admitted by a signed token has no sign-in of its own to confirm.
bool ServiceSignIn::confirmed(const Context& ctx) const {
  const auth::User* u = auth::user_from(ctx);
  return u && !u->sign_in_id.empty() && service_->confirmed(*u);
}

}  // namespace vc::api

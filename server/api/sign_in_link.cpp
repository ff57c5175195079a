#include "api/sign_in_link.h"

#include "auth/service.h"

namespace vc::api {

Handler ServiceSignIn::middleware(Handler next, CastTokens) {
  return next;
}

std::optional<SessionUser> ServiceSignIn::user_from(const Context&) const {
  return std::nullopt;
}

std::string ServiceSignIn::token_from(const Context&) const {
  return {};
}

Result<SessionUser> ServiceSignIn::validate_session(const Context&, const std::string&) {
  // No request carries a session the server accepts yet, so none stands.
  return fail(kNotSignedIn);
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

}  // namespace vc::api

// The sign-in service as the frame sees it (the SignIn link of Deps).
// Request authentication is not switched on yet: the chain's link passes
// every request on without a person, so only public routes answer, and
// nothing is reported about passkeys or restore keys, which the server does
// not offer yet.
#pragma once

#include <memory>

#include "api/deps.h"

namespace vc::api {

class ServiceSignIn final : public SignIn {
 public:
  explicit ServiceSignIn(std::shared_ptr<auth::Service> service) : service_(std::move(service)) {}

  Handler middleware(Handler next, CastTokens cast) override;
  std::optional<SessionUser> user_from(const Context& ctx) const override;
  std::string token_from(const Context& ctx) const override;
  Result<SessionUser> validate_session(const Context& ctx, const std::string& token) override;
  Result<int64_t> count_users(const Context& ctx) override;
  bool site_has_passkeys(const Context& ctx, const std::string& host) override;
  bool restore_keys_off() const override;

 private:
  std::shared_ptr<auth::Service> service_;
};

}  // namespace vc::api

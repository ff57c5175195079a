// The sign-in service as the frame sees it (the SignIn link of Deps): the
// authentication link of the chain and the readers of what it stored.
// A request signs in with a session token (bearer header or cookie) or
// with a signed token made from a session: a media token on media routes,
// a cast token on cast routes while casting is on, an offline token on the
// routes of its own download.
#pragma once

#include <memory>

#include "api/frame/deps.h"
#include "api/frame/problem.h"

namespace vc::auth {
class Passkeys;
}

namespace vc::api {

// The sign-in link of a server without sign-in: the chain signs nobody in
// (every request goes on without a person, and a route that needs one
// refuses it itself), no token names a live session, no site has passkeys,
// restore keys are off, there is no set-up to wait for, and available()
// refuses with 503 "auth not configured".
class SignInOff final : public SignIn {
 public:
  Handler middleware(Handler next, CastTokens) override { return next; }
  std::optional<SessionUser> user_from(const Context&) const override { return std::nullopt; }
  std::string token_from(const Context&) const override { return {}; }
  Result<SessionUser> validate_session(const Context&, const std::string&) override {
    return fail(kNotSignedIn);
  }
  Result<int64_t> count_users(const Context&) override { return 0; }
  Result<bool> setup_required(const Context&) override { return false; }
  bool site_has_passkeys(const Context&, const std::string&) override { return false; }
  bool restore_keys_off() const override { return true; }
  bool confirmed(const Context&) const override { return false; }
  Status available() const override { return fail(unavailable("auth not configured")); }
};

class ServiceSignIn final : public SignIn {
 public:
  // passkeys: the service's passkey part; absent, no site has passkeys.
  explicit ServiceSignIn(std::shared_ptr<auth::Service> service, auth::Passkeys* passkeys = nullptr)
      : service_(std::move(service)), passkeys_(passkeys) {}

  // A request is judged by its bearer token when the Authorization header
  // has the bearer form (the cross-origin check lets those through, so a
  // cookie must never sign them in), else by the session cookie; either
  // may hold a cast or offline token instead of a session token. Only
  // without both is the access_token query parameter read, and only for
  // signed tokens: a media token for GET or HEAD on a media route, a cast
  // token on a route that is both media and cast, an offline token. Cast
  // tokens need casting on and a cast route; offline tokens need GET or
  // HEAD on an offline route whose first path parameter is the download
  // the token was made for. Without a valid credential a request goes on
  // without a person where its route is public and is answered 401 "sign
  // in required" everywhere else; nothing is logged and no cookie is
  // cleared. A cookie session that was renewed gets its cookie again; a
  // bearer request never gets one.
  Handler middleware(Handler next, CastTokens cast) override;
  std::optional<SessionUser> user_from(const Context& ctx) const override;
  std::string token_from(const Context& ctx) const override;
  Result<SessionUser> validate_session(const Context& ctx, const std::string& token) override;
  Result<int64_t> count_users(const Context& ctx) override;
  bool site_has_passkeys(const Context& ctx, const std::string& host) override;
  bool restore_keys_off() const override;
  bool confirmed(const Context& ctx) const override;

 private:
  std::shared_ptr<auth::Service> service_;
  auth::Passkeys* passkeys_;
};

}  // namespace vc::api

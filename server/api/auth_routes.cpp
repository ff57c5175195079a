/*
 * Registers the operations that create the first admin, sign in with a password and sign out.
 * Set-up and login share one path: the request's client details become an auth::Client, the auth
 * service answers with a user and a grant or an error, and sign_in_output or sign_in_error turns
 * that into the reply. Logout goes the other way, ending the session whose token came with the
 * request and clearing the cookie.
 */
#include "api/auth_routes.h"

#include "api/registrars.h"
#include "api/sign_in_answers.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::api {

// Each handler captures d by value, so its shared_ptr keeps the service alive as long as the
// handler exists. The bus is a bare pointer and must outlive the handlers.
void register_auth(Api& api, const AuthDeps& d) {
  // The description speaks of an admin network; the check is the trusted
  // one (home network or tailnet), as the refusal's sentence says.
  api.op<SetupInput, SignInReply>(
      {.method = "POST",
       .path = "/api/setup",
       .id = "setup",
       .summary = "Create the first admin account and sign in",
       .description = "Only while no account exists, and only from an admin network. Needs "
                      "challengeToken while sign-in protection is on (/auth/status has a "
                      "challenge).",
       .tags = {"auth"},
       .access = Access::Public,
       .secret = true,
       .status = 201,
       .errors = {403, 409, 422, 429, 503}},
      [d](Call& call, const SetupInput& in) -> Result<SignInReply> {
        if (!d.service) return fail(problem(503, "auth not configured"));
        const Context& ctx = call.ctx();
        // Asked before the network check, so once an account exists a caller gets 409 from any
        // network. A failed count ends as an Internal error and is not taken to mean that no
        // account exists.
        auto required = d.service->setup_required(ctx);
        if (!required)
          return fail(
              std::move(required).error().wrap("count users").with_kind(ErrorKind::Internal));
        if (!*required) return fail(problem(409, "setup already completed"));
        if (!netguard::trusted(ctx))
          return fail(problem(403, "finish setup from your home network or tailnet"));
        auth::Client client = session_client(in.body.client, in.user_agent);
        auto done = d.service->setup(ctx, in.body.name, in.body.password, client);
        if (!done) {
          // Another request may finish set-up between the check above and this call. The service
          // then reports kSetupDone, which gets the same 409 as the early check.
          if (done.error().is(auth::kSetupDone))
            return fail(problem(409, "setup already completed"));
          return fail(sign_in_error(std::move(done).error()));
        }
        return sign_in_output(call, *d.service, done->user, done->grant);
      });

  api.op<LoginInput, SignInReply>(
      {.method = "POST",
       .path = "/api/auth/login",
       .id = "login",
       .summary = "Sign in",
       .description =
           "401 for a wrong name or password alike; 429 with Retry-After after repeated failures "
           "for a name or from an address. While sign-in protection is on (/auth/status has a "
           "challenge: Cloudflare Turnstile or Google reCAPTCHA) every password sign-in needs "
           "challengeToken (or turnstileToken): 403 when it does not pass, 503 when the check's "
           "provider cannot be reached or, for reCAPTCHA, Google's free checks for the month are "
           "used up. Native apps cannot show the widget, so they sign in by pairing then "
           "(/auth/pair, opening linkPath in a browser on a phone).",
       .tags = {"auth"},
       .access = Access::Public,
       .secret = true,
       .errors = {401, 403, 422, 429, 503}},
      [d](Call& call, const LoginInput& in) -> Result<SignInReply> {
        if (!d.service) return fail(problem(503, "auth not configured"));
        auth::Client client = session_client(in.body.client, in.user_agent);
        auto done = d.service->login(call.ctx(), in.body.name, in.body.password, client);
        if (!done) return fail(sign_in_error(std::move(done).error()));
        return sign_in_output(call, *d.service, done->user, done->grant);
      });

  api.op<NoInput, NoBody>(
      {.method = "POST",
       .path = "/api/auth/logout",
       .id = "logout",
       .summary = "Sign out",
       .description = "Ends the session the request was made with, whether it came as the cookie "
                      "or as a bearer token.",
       .tags = {"auth"}},
      [d](Call& call, const NoInput&) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        // Without a service there is no session to end, so logout succeeds at once where the other
        // two answer 503. The return also keeps *d.service below from being reached with a null
        // pointer.
        if (!d.service) return NoBody{};
        if (std::string token = auth::session_token_from(ctx); !token.empty()) {
          // The answer is the same whether the session was still there:
          // the browser forgets its cookie either way.
          (void)d.service->logout(ctx, token);
          // The event needs a known user to address and a bus to carry it; without either the
          // sign-out still succeeds.
          const auth::User* u = auth::user_from(ctx);
          if (u && d.bus)
            d.bus->publish(events::kAuthSessions, json::object(),
                           events::Audience{.user_id = u->id, .private_ = true});
        }
        // Sent even when the request carried no token, so a leftover cookie is cleared too.
        call.response_headers().add("Set-Cookie",
                                    cookie_header(ctx, *d.service, "", Cookie::Clear));
        return NoBody{};
      });
}

}  // namespace vc::api

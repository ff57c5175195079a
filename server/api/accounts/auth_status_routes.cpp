// The sign-in status, which every client reads when it starts, and the
// signed-in person. Both only gather what other parts own: accounts and
// sessions, confirmations, the passkey and restore-key switches, the
// viewer's limits, the bot check and the admin-network rules.
#include "api/accounts/auth_routes.h"
#include "api/accounts/auth_status_records.h"
#include "api/frame/ai_status.h"
#include "api/frame/auth_guards.h"
#include "api/frame/operation.h"
#include "api/frame/viewer_link.h"
#include "auth/passkeys.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "netguard/guard.h"
#include "netguard/server_addresses.h"

namespace vc::api {
namespace {

// The person as the answers show them: the highest quality of the
// request's viewer (none without one, as for admins).
User person_of(const Context& ctx, const auth::User& u) {
  // The ai field is not filled here; both handlers set it right after calling this.
  return User{.id = u.id,
              .name = u.name,
              .is_admin = u.is_admin,
              .max_quality = std::string(viewer_param(ctx).max_quality())};
}

}  // namespace

// The handlers run long after this function has returned, so each captures its own copy of d
// instead of the reference.
void register_auth_status(Api& api, const AuthDeps& d) {
  api.op<NoInput, AuthStatus>(
      {.method = "GET",
       .path = "/api/auth/status",
       .id = "getAuthStatus",
       .summary = "Whether setup is needed and who is signed in",
       .description = "No sign-in needed; the person's fields are filled when the request "
                      "carries a valid sign-in.",
       .tags = {"auth"},
       .access = Access::Public},
      [d](Call& call, const NoInput&) -> Result<AuthStatus> {
        const Context& ctx = call.ctx();
        AuthStatus s;
        // The answer for anonymous callers and for people who are not admins. The admin branch
        // below overwrites it.
        s.admin_allowed = netguard::trusted(ctx);
        auto required = d.sign_in->setup_required(ctx);
        // A failed count fails the whole request as an internal error; answering false would claim
        // that an admin exists.
        if (!required)
          return fail(
              std::move(required).error().wrap("count users").with_kind(ErrorKind::Internal));
        s.setup_required = *required;

        // Null when the request carries no valid sign-in. The block is then skipped and its fields
        // are left out of the answer.
        if (const auth::User* u = auth::user_from(ctx)) {
          s.user = person_of(ctx, *u);
          s.user->ai = ai_status_for(ctx, *d.gateway, *u, d.log);
          auto confirmed = d.service->confirmation(*u);
          if (confirmed) {
            s.confirmed_until = confirmed->until;
            s.confirmed_with = confirmed->by_passkey ? "passkey" : "password";
          }
          // Counts this person's passkeys for the host the request came to, while
          // site_has_passkeys further down asks about anyone's.
          auto here = d.passkeys->passkeys_here(
              ctx, u->id, netguard::request_host(ctx, d.net.get(), call.request()));
          if (!here)
            return fail(
                std::move(here).error().wrap("count passkeys").with_kind(ErrorKind::Internal));
          s.passkeys_here = *here;
          if (u->is_admin) {
            s.on_admin_network = netguard::trusted(ctx);
            if (confirmed) s.admin_confirmed_until = confirmed->until;
            s.admin_allowed = netguard::admin_allowed(ctx);
            // For an admin who is refused, the reason depends on the remote-admin switch: off
            // gives "network", on gives "https". An admin who is allowed gets no reason.
            if (!s.admin_allowed) s.admin_limit = d.net->remote_admin() ? "https" : "network";
          }
        }

        // An empty provider name means that no bot check is active, and both site key fields stay
        // unset.
        if (std::string provider = d.challenge->active_provider(); !provider.empty()) {
          std::string key = d.challenge->active_site_key();
          // The comparison has to come before the next statement, which moves the provider string
          // away.
          if (provider == "turnstile") s.turnstile_site_key = key;
          s.challenge = ChallengeStatus{.provider = std::move(provider), .site_key = key};
        }
        // Outside the signed-in block on purpose of the answer: the sign-in page needs it before
        // anyone has signed in.
        s.passkeys = d.passkeys->site_has_passkeys(
            ctx, netguard::passkey_host(ctx, d.net.get(), call.request()));
        s.passkeys_on = d.passkeys->on();
        s.restore_keys = d.service->restore_keys_on();
        return s;
      });

  api.op<NoInput, User>({.method = "GET",
                         .path = "/api/auth/me",
                         .id = "getMe",
                         .summary = "The signed-in user",
                         .tags = {"auth"},
                         .errors = {401}},
                        [d](Call& call, const NoInput&) -> Result<User> {
                          // With nobody signed in, TRY returns current_user's error at once and
                          // nothing below runs. The operation declares 401 for this.
                          const auth::User u = TRY(current_user(call.ctx()));
                          User me = person_of(call.ctx(), u);
                          me.ai = ai_status_for(call.ctx(), *d.gateway, u, d.log);
                          return me;
                        });
}

}  // namespace vc::api

/*
 * Registers the sign-in operations, each as a description for the API plus a handler that calls
 * the shared auth service. Handlers take the person and the session token from the request's
 * context, let the service do the work and turn its errors into HTTP problems. Setup and login end
 * in the same reply builder. Sign-out, revoking a session and a password change announce
 * themselves on the event bus once the service call is over, so clients that re-check find the new
 * state. The account management and sign-in status routes are added last through their own
 * functions.
 */
#include "api/accounts/auth_routes.h"

#include "api/accounts/sign_in_refusals.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/registrars.h"
#include "api/frame/sign_in_answers.h"
#include "auth/media_token.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "events/events.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

// Tells the person's clients to reload their sign-in state; every open
// event stream re-checks its own sign-in on it. Only that person hears it.
void announce_sessions(const AuthDeps& d, int64_t user_id) {
  // Without a bus nothing is announced and the operation still succeeds. The payload is empty: the
  // event only says that something changed, and clients ask for the new state themselves.
  if (d.bus)
    d.bus->publish(events::kAuthSessions, json::object(),
                   events::Audience{.user_id = user_id, .private_ = true});
}

// Takes the session by value and moves its strings out, so callers hand over a row they no longer
// need.
SessionItem session_item(auth::Session s) {
  return SessionItem{.id = std::move(s.id),
                     .user_id = s.user_id,
                     .user_name = std::move(s.user_name),
                     .kind = std::move(s.kind),
                     .name = std::move(s.name),
                     .product = std::move(s.product),
                     .platform = std::move(s.platform),
                     .version = std::move(s.version),
                     .model = std::move(s.model),
                     .device_id = std::move(s.device_id),
                     .user_agent = std::move(s.user_agent),
                     .last_ip = std::move(s.last_ip),
                     .created_at = s.created_at,
                     .last_seen_at = s.last_seen_at,
                     .expires_at = s.expires_at,
                     .current = s.current,
                     .restore_key = s.restore_key};
}

}  // namespace

// Every handler captures d by value. The copies share the one service through its shared_ptr, but
// plain pointers such as bus are only copied, so what they point to has to outlive the registered
// handlers.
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
        const Context& ctx = call.ctx();
        // A failed count is reported as an internal error. Reading it as either answer would be
        // wrong: it could claim setup is done, or open it while accounts exist.
        auto required = d.service->setup_required(ctx);
        if (!required)
          return fail(
              std::move(required).error().wrap("count users").with_kind(ErrorKind::Internal));
        // Checked before the network, so once an account exists the answer is 409 from anywhere
        // and not 403.
        if (!*required) return fail(problem(409, "setup already completed"));
        if (!netguard::trusted(ctx))
          return fail(problem(403, "finish setup from your home network or tailnet"));
        auth::Client client = session_client(in.body.client, in.user_agent);
        // The check above does not reserve anything: another request may create the first account
        // in between. The service then fails with kSetupDone, which gets the same 409, so of two
        // setups at once one gets 201 and the other 409.
        auto done = d.service->setup(
            ctx, in.body.name, in.body.password,
            challenge_token(in.body.challenge_token, in.body.turnstile_token), client);
        if (!done) {
          if (done.error().is(auth::kSetupDone))
            return fail(problem(409, "setup already completed"));
          return fail(sign_in_error(call.ctx(), std::move(done).error(), d.log));
        }
        // Login ends here too, so a browser gets its cookie and an app its token in the same way
        // after either.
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
        auth::Client client = session_client(in.body.client, in.user_agent);
        // The challenge token may arrive under either of two field names; challenge_token settles
        // on one value for the service.
        auto done = d.service->login(
            call.ctx(), in.body.name, in.body.password,
            challenge_token(in.body.challenge_token, in.body.turnstile_token), client);
        // A wrong name and a wrong password leave through this one line and are not told apart
        // here.
        if (!done) return fail(sign_in_error(call.ctx(), std::move(done).error(), d.log));
        return sign_in_output(call, *d.service, done->user, done->grant);
      });

  api.op<ConfirmPasswordInput, NoBody>(
      {.method = "POST",
       .path = "/api/auth/confirm",
       .id = "confirmPassword",
       .summary = "Confirm your password for sensitive admin actions for ten minutes",
       .tags = {"auth"},
       .secret = true,
       .errors = {401, 429, 503}},
      [d](Call& call, const ConfirmPasswordInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        auth::User user = TRY(current_user(ctx));
        // The result is kept instead of returned at once, because the audit entry below has to be
        // written for success and failure alike.
        Status done = d.service->confirm_password(ctx, in.body.password, user);
        // A confirmation away from home is what opens sensitive admin work
        // there, so every attempt from outside is on the audit record.
        if (!netguard::trusted(ctx)) {
          // Starts as the success text and is replaced on failure: throttled attempts get their
          // own wording, all other failures share one.
          const char* message = "password confirmed away from home";
          if (!done)
            message = done.error().is(ErrorKind::Throttled)
                          ? "password confirmation throttled away from home"
                          : "password confirmation failed away from home";
          // The person is passed along explicitly, and the entry is set before any of the returns
          // below.
          set_admin_audit(call, "", message, log::Level::Info, user);
        }
        if (done) return NoBody{};
        if (done.error().is(auth::kInvalidCredentials))
          return fail(problem(401, "password is wrong"));
        // The sign-in ended while the password was checked.
        if (done.error().is(auth::kNotSignedIn)) return fail(problem(401, "sign in required"));
        // What is neither a wrong password nor an ended sign-in, such as too many attempts, is
        // answered through throttled.
        return fail(throttled(std::move(done).error()));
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
        // The token is empty when the request was not made with a session; then there is nothing
        // to end or announce.
        if (std::string token = auth::session_token_from(ctx); !token.empty()) {
          // The answer is the same whether the session was still there:
          // the browser forgets its cookie either way.
          (void)d.service->logout(ctx, token);
          // Announced after the logout, since open event streams re-check their sign-in on this
          // event and would still find the session if it came first.
          if (const auth::User* u = auth::user_from(ctx)) announce_sessions(d, u->id);
        }
        // Sent whichever way the session came, so a bearer sign-out carries the clearing cookie as
        // well.
        call.response_headers().add("Set-Cookie",
                                    cookie_header(ctx, *d.service, "", Cookie::Clear));
        return NoBody{};
      });

  api.op<ListSessionsInput, SessionList>(
      {.method = "GET",
       .path = "/api/auth/sessions",
       .id = "listSessions",
       .summary = "Signed-in browsers and devices",
       .description =
           "Your sessions, newest activity first; admins may ask for everyone's with all=true.",
       .tags = {"auth"},
       .errors = {401, 403}},
      [d](Call& call, const ListSessionsInput& in) -> Result<SessionList> {
        const Context& ctx = call.ctx();
        auth::User user = TRY(current_user(ctx));
        // The filter is a user id, and 0 stands for everyone. It starts as the caller's own id and
        // becomes 0 only after require_admin has passed; with all absent or false that check is
        // not made.
        int64_t filter = user.id;
        if (in.all.value_or(false)) {
          TRY(require_admin(ctx));
          filter = 0;
        }
        std::vector<auth::Session> rows =
            TRY(d.service->sessions(ctx, filter, auth::session_token_from(ctx)));
        SessionList out;
        out.items.reserve(rows.size());
        // Empties the rows as it goes; they are not read again.
        for (auto& r : rows) out.items.push_back(session_item(std::move(r)));
        return out;
      });

  api.op<RevokeSessionInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/auth/sessions/{id}",
       .id = "revokeSession",
       .summary = "Sign out a browser or device",
       .description = "Your own sessions, or anyone's for admins. Media tokens made from the "
                      "session stop working too.",
       .tags = {"auth"},
       .errors = {401, 403, 404}},
      [d](Call& call, const RevokeSessionInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        auth::User user = TRY(current_user(ctx));
        // The owner is looked up first because it decides both whether the caller may end the
        // session and who is told afterwards.
        auto owner = d.service->session_owner(ctx, in.id);
        if (!owner) {
          if (owner.error().is(auth::kSessionNotFound))
            return fail(problem(404, "session not found"));
          return fail(std::move(owner).error());
        }
        if (*owner != user.id) {
          // Someone else's session reads exactly like one that does not
          // exist, so ids cannot be probed.
          if (!user.is_admin) return fail(problem(404, "session not found"));
          // Being an admin is not the whole test: require_admin can still refuse, and its error
          // goes to the caller. Someone ending their own session skips this block.
          TRY(require_admin(ctx));
        }
        TRY(d.service->revoke(ctx, in.id));
        // Goes to the session's owner, not to the admin who ended it: if user 1 ends a session of
        // user 5, user 5's clients hear it.
        announce_sessions(d, *owner);
        return NoBody{};
      });

  api.op<NoInput, auth::MediaToken>(
      {.method = "POST",
       .path = "/api/auth/media-token",
       .id = "createMediaToken",
       .summary = "Get a short-lived token for media URLs",
       .description = "For players that cannot send a cookie or Authorization header. The token "
                      "works only on media routes, expires after a few hours, and stops working "
                      "when this session signs out. Session tokens are never accepted in URLs. "
                      "HLS playlists fetched with a token pass it on to their segments.",
       .tags = {"auth"},
       .errors = {401, 503}},
      [d](Call& call, const NoInput&) -> Result<auth::MediaToken> {
        const Context& ctx = call.ctx();
        // Only the check matters here; the person is not used further, as the media token is made
        // from the session token.
        TRY(current_user(ctx));
        const std::string token = auth::session_token_from(ctx);
        // A media or cast token must not mint further tokens: only a session.
        if (token.empty()) return fail(problem(401, "sign in with a session to get a media token"));
        auto made = d.service->media_token_for(ctx, token);
        if (!made) return fail(problem(401, "sign in required"));
        return std::move(*made);
      });

  api.op<ChangePasswordInput, NoBody>(
      {.method = "PUT",
       .path = "/api/auth/password",
       .id = "changePassword",
       .summary = "Change your own password (signs out other devices)",
       .tags = {"auth"},
       .secret = true,
       .errors = {401, 422, 429}},
      [d](Call& call, const ChangePasswordInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        auth::User user = TRY(current_user(ctx));
        // A missing current password and an empty one are treated alike.
        const std::string current = in.body.current.value_or("");
        bool by_passkey = false;
        if (current.empty()) {
          // Looked up only when no current password was sent. A confirmation has to exist and to
          // have been made with a passkey; one made by typing the password does not replace the
          // current password here.
          auto c = d.service->confirmation(user);
          by_passkey = c && c->by_passkey;
        }
        // An empty password without a passkey confirmation still goes through check_password, so
        // it is judged like any other attempt.
        if (!by_passkey) {
          auto checked = d.service->check_password(ctx, user.name, current);
          if (!checked) {
            if (checked.error().is(auth::kInvalidCredentials))
              return fail(problem(401, "current password is wrong"));
            return fail(throttled(std::move(checked).error()));
          }
          // The name now belongs to another account (a rename raced this):
          // that password proves nothing about this person.
          if (checked->id != user.id) return fail(problem(401, "current password is wrong"));
        }
        // The request's own session token goes along so that this device can be told from the
        // other ones, which are signed out.
        Status changed = d.service->change_password(ctx, user.id, in.body.new_password,
                                                    auth::session_token_from(ctx));
        // Here the new password may be refused by the service's rules; nothing has been logged or
        // announced yet.
        if (!changed) return fail(input_error(std::move(changed).error()));
        // Written only once the change has succeeded, and only when a passkey stood in for the
        // password.
        if (by_passkey)
          log_passkey(ctx, log::Level::Info,
                      "password changed with a passkey in place of the current one", {}, d.log,
                      user);
        announce_sessions(d, user.id);
        return NoBody{};
      });

  // Both take the same dependencies, so one call to register_auth sets up all the account routes.
  register_users(api, d);
  register_auth_status(api, d);
}

}  // namespace vc::api

/*
 * Registers the operations of the Android app's restore key: enrolling it, signing in with it on a
 * new phone, and removing it from a sign-in. Enrolling and signing in take two calls each: the
 * first hands out options with a ceremony, the second brings back the key's reply with that
 * ceremony. Both calls pass the server's id as the label, read from the settings at each request.
 * Failures of the key calls go through restore_key_error(), which decides what the client is told
 * and what only the log keeps. Whatever changes a person's keys or sign-ins is logged and
 * announced to that person after it has succeeded.
 */
#include "api/passkeys/restore_key_routes.h"

#include <algorithm>

#include "api/frame/auth_guards.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/sign_in_answers.h"
#include "api/passkeys/restore_key_records.h"
#include "auth/request_credentials.h"
#include "auth/restore_keys.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "events/events.h"
#include "restorekey/restorekey.h"
#include "settings/store.h"

namespace vc::api {
namespace {

// 65536 bytes, the body limit of the two operations that take a key's reply.
constexpr uint64_t kReplyBody = 64 * 1024;

// Adds the check for whether sign-in is there, so that each handler below can count on it. The
// lambda holds its own copy of sign_in and does not depend on d living on.
Operation restore_op(Operation op, const RestoreKeysDeps& d) {
  op.checks.push_back([sign_in = d.sign_in](Call&) -> Status { return sign_in->available(); });
  return op;
}

// The relying party label of every restore ceremony: the server's id.
Result<std::string> restore_label(const Context& ctx, const RestoreKeysDeps& d) {
  return d.settings->server_id(ctx);
}

// The options arrive as JSON text and are parsed so that the answer carries an object and not a
// quoted string. The text is the server's own, so a failure to parse is an internal error and not
// the client's.
Result<RestoreKeyOptions> options(const auth::RestoreOptions& o) {
  auto v = json::parse(o.options);
  if (!v)
    return fail(std::move(v).error().wrap("restore key options").with_kind(ErrorKind::Internal));
  return RestoreKeyOptions{.ceremony = o.ceremony, .public_key = std::move(*v)};
}

// Turns the credential back into the text the restore-key part takes. Only an object passes: "x",
// null or a list gets 422, {} becomes the text {}.
Result<std::string> credential_bytes(const json::value& v) {
  if (!v.is_object()) return fail(problem(422, "credential is not valid JSON"));
  return json::serialize(v);
}

// Tells one person that their sign-ins changed. The event has an empty body, so it says that
// something changed and not what. Without a bus it does nothing.
void announce_sessions(const RestoreKeysDeps& d, int64_t user_id) {
  if (d.bus)
    d.bus->publish(events::kAuthSessions, json::object(),
                   events::Audience{.user_id = user_id, .private_ = true});
}

// Exactly 16 characters of 0-9 and a-f: "0123456789abcdef" passes, the same with capitals does
// not.
bool public_id(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Maps an error of the restore-key part to the problem to answer with. The table comes first, then
// the refusals whose cause is kept back, then the general cases; an error that matches none is
// returned as it came.
Error restore_key_error(Error err, const log::Logger& log) {
  struct Row {
    const Sentinel* s;
    const char* slug;
    int status;
  };
  // Errors whose own message goes to the client. Add a row only for one whose message may be
  // shown.
  static const Row kRows[] = {
      {&auth::kRestoreKeysOff, "restore-keys-off", 404},
      {&auth::kRestoreKeyDeviceOnly, "restore-key-device-only", 403},
      {&auth::kCeremonyGone, "restore-key-ceremony-gone", 409},
      {&auth::kRestoreKeyTaken, "restore-key-taken", 409},
  };
  for (const Row& r : kRows)
    if (err.is(*r.s)) return typed_problem(r.slug, r.status, err.message());
  // The client never learns which check failed; the log keeps the cause.
  if (err.is(auth::kRestoreKeyInvalid)) {
    // The answer uses the sentinel's fixed message and not err.message(), which could carry the
    // cause along.
    log.debug("restore key refused", {{"err", err}});
    return typed_problem("restore-key-invalid", 422, std::string(auth::kRestoreKeyInvalid.message));
  }
  // Both give 401 with the same words; only the slug differs. With it the app can tell a key
  // nobody enrolled here, which needs another way in and a new enrolment, from a reply that
  // failed.
  if (err.is(auth::kNoRestoreKeyHere) || err.is(auth::kInvalidCredentials)) {
    log.debug("restore key refused", {{"err", err}});
    return typed_problem(
        err.is(auth::kNoRestoreKeyHere) ? "restore-key-unknown" : "restore-key-refused", 401,
        std::string(restorekey::kKeyRefused.message));
  }
  if (err.is(auth::kNotSignedIn)) return problem(401, "sign in required");
  if (err.is(ErrorKind::Throttled)) return throttled(std::move(err));
  return err;
}

// Each handler captures d by value, so the reference need not outlive this call. What d points to
// has to last as long as the handlers do.
void register_restore_keys(Api& api, const RestoreKeysDeps& d) {
  api.op<NoInput, RestoreKeyOptions>(
      restore_op({.method = "POST",
                  .path = "/api/auth/restore-keys/options",
                  .id = "startRestoreKeyEnrolment",
                  .summary = "Options for enrolling the app's restore key",
                  .description = "For the Android app's device sign-in (403 "
                                 "restore-key-device-only from a browser). Sign the options "
                                 "with the restore key and send the reply to enrolRestoreKey. "
                                 "404 restore-keys-off while an admin has them off.",
                  .tags = {"auth"},
                  .errors = {401, 403, 404, 429, 503}},
                 d),
      [d](Call& call, const NoInput&) -> Result<RestoreKeyOptions> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        const std::string label = TRY(restore_label(ctx, d));
        // Enrolment starts for a known person; start_sign_in() below takes only the label, as
        // nobody is known at that point.
        auto o = d.keys->start_enrol(ctx, label, user);
        if (!o) return fail(restore_key_error(std::move(o).error(), d.log));
        return options(*o);
      });

  api.op<EnrolRestoreKeyInput, NoBody>(
      restore_op(
          {.method = "POST",
           .path = "/api/auth/restore-keys",
           .id = "enrolRestoreKey",
           .summary = "Enrol the app's restore key",
           .description =
               "Keeps the restore key for you, tied to this device sign-in, so that a new phone "
               "that gets the key from this phone's backup can sign in with it "
               "(restoreKeySignIn). Signing this device out, revoking it, a password reset or "
               "deleting the account deletes the key, as does removeRestoreKey. Enrolling the "
               "same key again is harmless; enrolling a new one from this sign-in replaces the "
               "one it had. 422 restore-key-invalid when the key or its reply does not check "
               "out, 409 restore-key-taken when another account here has the key, 409 "
               "restore-key-ceremony-gone when the options ran out or were used.",
           .tags = {"auth"},
           .status = 204,
           .errors = {401, 403, 404, 409, 422, 503},
           .max_body = kReplyBody},
          d),
      [d](Call& call, const EnrolRestoreKeyInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // The key is tied to the session behind this token. A request without one has no device
        // sign-in to tie it to and is refused here, before an empty token could be hashed as if it
        // named a session.
        const std::string token = auth::session_token_from(ctx);
        if (token.empty())
          return fail(typed_problem("restore-key-device-only", 403,
                                    std::string(auth::kRestoreKeyDeviceOnly.message)));
        const std::string label = TRY(restore_label(ctx, d));
        // The key and the reply are checked for form before enrol() is called, so a malformed one
        // is turned away without the ceremony being presented.
        auto key = restorekey::decode(in.body.public_key);
        if (!key)
          return fail(typed_problem("restore-key-invalid", 422, "publicKey is not base64url"));
        std::string reply = TRY(credential_bytes(in.body.credential));
        // The session is named by the hash of its token; the token itself is not passed on.
        Status st = d.keys->enrol(ctx, crypto::sha256_hex(token), label, in.body.ceremony,
                                  {.user = user,
                                   .public_key = std::move(*key),
                                   .algorithm = in.body.public_key_algorithm,
                                   .reply = std::move(reply)});
        if (!st) return fail(restore_key_error(std::move(st).error(), d.log));
        log_passkey(ctx, log::Level::Info, "restore key enrolled", {}, d.log, user);
        announce_sessions(d, user.id);
        return NoBody{};
      });

  api.op<NoInput, RestoreKeyOptions>(
      restore_op({.method = "POST",
                  .path = "/api/auth/restore-key/options",
                  .id = "startRestoreKeySignIn",
                  .summary = "Options for signing in with a restore key",
                  .description =
                      "No sign-in needed, for a new phone whose app came back from a backup with "
                      "its restore key. The same for every caller: they name no key and no "
                      "person. 404 restore-keys-off while an admin has them off (the server "
                      "information and sign-in status then leave restoreKeys out).",
                  .tags = {"auth"},
                  .access = Access::Public,
                  .errors = {404, 429, 503}},
                 d),
      [d](Call& call, const NoInput&) -> Result<RestoreKeyOptions> {
        const Context& ctx = call.ctx();
        const std::string label = TRY(restore_label(ctx, d));
        auto o = d.keys->start_sign_in(ctx, label);
        if (!o) return fail(restore_key_error(std::move(o).error(), d.log));
        return options(*o);
      });

  api.op<RestoreKeySignInInput, SignInReply>(
      restore_op(
          {.method = "POST",
           .path = "/api/auth/restore-key/login",
           .id = "restoreKeySignIn",
           .summary = "Sign in with a restore key",
           .description =
               "Signs the new phone in as a device, as login does with client, with the token "
               "in the answer. The key must be one enrolled here, from the same app, for this "
               "server, and its reply must answer the options just given; the person is asked "
               "nothing. 401 restore-key-unknown when no one here enrolled the key (sign in "
               "another way and enrol it again), 401 restore-key-refused for a reply that does "
               "not check out, 409 restore-key-ceremony-gone when the options ran out or were "
               "used, 429 with Retry-After after repeated failures from an address or with a "
               "key. The sign-in protection check is for passwords only.",
           .tags = {"auth"},
           .access = Access::Public,
           .secret = true,
           .errors = {401, 404, 409, 422, 429, 503},
           .max_body = kReplyBody},
          d),
      [d](Call& call, const RestoreKeySignInInput& in) -> Result<SignInReply> {
        const Context& ctx = call.ctx();
        const std::string label = TRY(restore_label(ctx, d));
        std::string reply = TRY(credential_bytes(in.body.credential));
        auth::Client client = session_client(in.body.client, in.user_agent);
        // client is copied in, not moved, because its name is logged after the sign-in.
        auto done = d.keys->finish_sign_in(ctx, label, in.body.ceremony,
                                           {.reply = std::move(reply), .client = client});
        if (!done) {
          // Only a refused or unknown key is logged with the caller's address; a ceremony that ran
          // out or a throttled caller is not. This has to come before the error is moved into
          // restore_key_error().
          if (done.error().is(auth::kInvalidCredentials) ||
              done.error().is(auth::kNoRestoreKeyHere)) {
            auto [ip, network] = client_for_log(ctx);
            d.log.info("restore key sign-in failed", {{"ip", ip}, {"network", network}});
          }
          return fail(restore_key_error(std::move(done).error(), d.log));
        }
        log_passkey(ctx, log::Level::Info, "restore key sign-in", {{"device", client.name}}, d.log,
                    done->user);
        // The person's other open clients hear of the new device before the answer with its token
        // is built.
        announce_sessions(d, done->user.id);
        return sign_in_output(call, *d.service, done->user, done->grant);
      });

  api.op<RemoveRestoreKeyInput, NoBody>(
      restore_op({.method = "DELETE",
                  .path = "/api/auth/sessions/{id}/restore-key",
                  .id = "removeRestoreKey",
                  .summary = "Remove a device's restore key",
                  .description = "Your own devices, or anyone's for admins, from the list of "
                                 "devices (the session list's restoreKey). The device stays "
                                 "signed in; no new phone can sign in with its key until the "
                                 "app enrols one again. 204 whether or not it held one.",
                  .tags = {"auth"},
                  .status = 204,
                  .errors = {401, 403, 404, 422, 503}},
                 d),
      [d](Call& call, const RemoveRestoreKeyInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // Comes before the lookup, so a malformed id gets 422 and a well-formed one that matches
        // nothing gets 404.
        if (!public_id(in.id))
          return fail(problem(422, "a sign-in id is 16 lower-case hex characters"));
        auto owner = d.service->session_owner(ctx, in.id);
        if (!owner) {
          if (owner.error().is(auth::kSessionNotFound))
            return fail(problem(404, "session not found"));
          return fail(std::move(owner).error());
        }
        if (*owner != user.id) {
          // Someone else's sign-in reads exactly like one that does not
          // exist, so ids cannot be probed.
          if (!user.is_admin) return fail(problem(404, "session not found"));
          // Only admins get this far, and the guard may still refuse them. If person 3 owns the
          // sign-in, person 3 skips this block, person 7 without admin rights gets the 404 above,
          // and an admin has to pass here.
          TRY(require_admin(ctx));
        }
        // False means that the sign-in held no key. The answer is 204 all the same, but nothing is
        // logged or announced.
        const bool removed = TRY(d.keys->remove(ctx, in.id));
        if (removed) {
          log_passkey(ctx, log::Level::Info, "restore key removed", {{"owner_id", *owner}}, d.log,
                      user);
          // Goes to the owner and not the caller: when an admin removes person 3's key, person 3
          // is told.
          announce_sessions(d, *owner);
        }
        return NoBody{};
      });
}

}  // namespace vc::api

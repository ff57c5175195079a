/*
 * Serves passkey sign-in, the management of one's own passkeys, confirming one's identity with a
 * passkey, and an admin's removal of someone else's. Each ceremony takes two requests: an options
 * route returns a one-time ceremony token with WebAuthn options, and a finishing route takes that
 * token back with the browser's reply. d.passkeys does the checking and storing; the handlers
 * establish who is asking, reshape JSON, write logs and turn errors into problems through
 * passkey_error. Every route is wrapped in passkey_op, which adds the check that sign-in is
 * available.
 */
#include "api/passkeys/passkey_routes.h"

#include <algorithm>

#include "activity/device.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_records.h"
#include "api/frame/middleware.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/sign_in_answers.h"
#include "api/passkeys/passkey_records.h"
#include "auth/passkeys.h"
#include "auth/service.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "netguard/server_addresses.h"
#include "passkey/site.h"

namespace vc::api {
namespace {

// 131072, the body limit of the three routes that take a browser's credential: sign-in, adding and
// confirming.
constexpr uint64_t kReplyBody = 128 * 1024;
// Shared by both 401 answers of passkey_error, so their text doesn't tell the cases apart.
constexpr std::string_view kNeverHere = "that passkey didn't work here";

// The ceremonies go by the origin the browser states, since WebAuthn has the browser put the
// page's origin into the data that gets signed. It is copied into a string of its own, independent
// of the request's header storage.
std::string origin_of(Call& call) {
  return std::string(call.request().header("Origin"));
}

// Used only to set the here flag in the answers; the ceremonies take origin_of instead.
std::string host_of(Call& call, const PasskeysDeps& d) {
  return netguard::request_host(call.ctx(), d.net.get(), call.request());
}

// The options arrive as JSON text and are parsed so that they go out as a nested object, not as a
// quoted string. Text that fails to parse was made by the server, so the error is internal and not
// blamed on the caller's input.
Result<PasskeyOptionsOutput> options(const auth::PasskeyOptions& o) {
  auto v = json::parse(o.options);
  if (!v) return fail(std::move(v).error().wrap("passkey options").with_kind(ErrorKind::Internal));
  return PasskeyOptionsOutput{.ceremony = o.token, .public_key = std::move(*v)};
}

// Turns the parsed credential back into text, the form in which the handlers pass it to
// d.passkeys. Spacing may differ from what the browser sent; that does no harm, as the signed
// parts are base64url strings inside it. An array, a string or null is refused with 422.
Result<std::string> credential_bytes(const json::value& v) {
  if (!v.is_object()) return fail(problem(422, "credential is not valid JSON"));
  return json::serialize(v);
}

// Refuses a malformed id before the passkey service is asked. "00ff00ff00ff00ff" passes; the same
// in capitals doesn't, nor does one of 15 characters.
Status valid_id(std::string_view id) {
  bool hex = id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
             });
  if (!hex) return fail(problem(422, "a passkey id is 16 lower-case hex characters"));
  return ok();
}

// The caller supplies the host, so a whole list can be built from one lookup. The here flag needs
// an exact match between the stored site and the host's name, and a row with an empty site never
// counts as here, even if the host name comes out empty too.
PasskeyView view(std::string_view host, const db::Passkey& row) {
  PasskeyView v{.id = row.public_id,
                .credential_id = crypto::base64url_encode(
                    std::string(row.credential_id.begin(), row.credential_id.end()),
                    crypto::Padding::Unpadded),
                .name = row.name,
                .site = row.rp_id,
                .here = !row.rp_id.empty() && row.rp_id == passkey::host_name(host),
                .synced = row.backup_eligible == 1,
                .created_at = db::parse_time(row.created_at)};
  // A passkey that was never used keeps an empty optional, which the JSON leaves out.
  if (row.last_used_at) v.last_used_at = db::parse_time(*row.last_used_at);
  return v;
}

}  // namespace

// The check runs per request, so passkey routes stay registered while sign-in is unavailable. It
// is appended, so checks already on op, for instance from a wrapper applied inside this one, keep
// their place ahead of it. Only the sign_in handle is captured, not all of d.
Operation passkey_op(Operation op, const PasskeysDeps& d) {
  op.checks.push_back([sign_in = d.sign_in](Call&) -> Status { return sign_in->available(); });
  return op;
}

// Turns errors from the passkey service into HTTP answers in three steps: the table, then the
// refusals that must stay vague, then the general cases. A new error with a status of its own
// usually needs just a row in the table.
Error passkey_error(const Context&, Error err, const log::Logger& log) {
  struct Row {
    const Sentinel* s;
    const char* slug;  // nullptr: a plain problem
    int status;
  };
  static const Row kRows[] = {
      {&auth::kPasskeysOff, "passkeys-off", 404},
      {&auth::kPasskeyNotFound, nullptr, 404},
      {&passkey::kNeedHttps, "passkey-address", 422},
      {&passkey::kNotVerified, "passkey-not-verified", 422},
      {&auth::kConfirmFirst, "confirm-password", 403},
      {&auth::kBrowserOnly, "passkey-browser-only", 403},
      {&auth::kCeremonyGone, "passkey-ceremony-gone", 409},
      {&auth::kPasskeyLimit, "passkey-limit", 409},
      {&auth::kPasskeyTaken, "passkey-taken", 409},
  };
  // The first matching row decides. The text shown is the error's own message, so the messages
  // behind these rows have to be fit for a user to read.
  for (const Row& r : kRows)
    if (err.is(*r.s))
      return r.slug ? typed_problem(r.slug, r.status, err.message())
                    : problem(r.status, err.message());
  // Only the problem type sets a passkey unknown here apart from the other refusals; status and
  // text are the same. The real cause goes to the debug log alone.
  const bool unknown = err.is(auth::kNoPasskeyHere);
  if (unknown || err.is(auth::kInvalidCredentials) || err.is(passkey::kRefused)) {
    // The client never learns which check failed.
    log.debug("passkey refused", {{"err", err}});
    return typed_problem(unknown ? "passkey-unknown" : "passkey-refused", 401,
                         std::string(kNeverHere));
  }
  if (err.is(auth::kNotSignedIn)) return problem(401, "sign in required");
  // Takes whatever nothing above matched, and has to stay last because it moves the error away.
  return input_error(std::move(err));
}

// Handlers that finish a ceremony follow one order: sign-in where it is required, then the shape
// of the credential, then the service. Each handler holds its own copy of d.
void register_passkeys(Api& api, const PasskeysDeps& d) {
  api.op<NoInput, PasskeyOptionsOutput>(
      passkey_op(
          {.method = "POST",
           .path = "/api/auth/passkey/options",
           .id = "startPasskeySignIn",
           .summary = "Options for signing in with a passkey",
           .description = "No sign-in needed. The same for every visitor: they name no account. "
                          "Only in a browser at an https address by name, or http://localhost "
                          "(422 elsewhere); 404 while passkeys are off.",
           .tags = {"auth"},
           .access = Access::Public,
           .errors = {404, 422, 429, 503}},
          d),
      [d](Call& call, const NoInput&) -> Result<PasskeyOptionsOutput> {
        // No account is passed, as nobody is signed in yet; the passkey in the reply will tell
        // whose it is.
        auto o = d.passkeys->start_sign_in(call.ctx(), origin_of(call));
        if (!o) return fail(passkey_error(call.ctx(), std::move(o).error(), d.log));
        return options(*o);
      });

  api.op<PasskeySignInInput, SignInReply>(
      passkey_op({.method = "POST",
                  .path = "/api/auth/passkey/login",
                  .id = "finishPasskeySignIn",
                  .summary = "Sign in with a passkey",
                  .description =
                      "Signs the browser in as login does, with a cookie. 401 for a passkey this "
                      "server doesn't know at this address or a reply that doesn't check out; 409 "
                      "when the options ran out or were used. The sign-in protection check is "
                      "for passwords only.",
                  .tags = {"auth"},
                  .access = Access::Public,
                  .errors = {401, 404, 409, 422, 429, 503},
                  .max_body = kReplyBody},
                 d),
      [d](Call& call, const PasskeySignInInput& in) -> Result<SignInReply> {
        const Context& ctx = call.ctx();
        // Done before the service is called, so a credential of the wrong shape gets its 422
        // without using up the ceremony token.
        std::string reply = TRY(credential_bytes(in.body.credential));
        // The request body has no client description, so the session's device is worked out from
        // the User-Agent alone.
        auth::Client client = session_client(std::nullopt, in.user_agent);
        auto done =
            d.passkeys->finish_sign_in(ctx, origin_of(call), in.body.ceremony, reply, client);
        if (!done) {
          // Only a failed or unknown passkey is logged at this level, with the address it came
          // from; expired options or a wrong address are not. This has to come before the return
          // below, which moves the error out of done.
          if (done.error().is(auth::kInvalidCredentials) || done.error().is(auth::kNoPasskeyHere)) {
            auto [ip, network] = client_for_log(ctx);
            d.log.info("passkey sign-in failed", {{"ip", ip}, {"network", network}});
          }
          return fail(passkey_error(ctx, std::move(done).error(), d.log));
        }
        log_passkey(ctx, log::Level::Info, "passkey sign-in", {{"passkey", done->passkey_name}},
                    d.log, done->user);
        // WebAuthn authenticators may count their signatures, and a count that goes back can mean
        // that the key was copied. The sign-in still succeeds; the warning is the only effect
        // here.
        if (done->counter_back)
          log_passkey(ctx, log::Level::Warn, "passkey counter went back",
                      {{"passkey", done->passkey_name}}, d.log, done->user);
        // Comes after the checks, so no session answer is built for a refused passkey.
        return sign_in_output(call, *d.service, done->user, done->grant);
      });

  api.op<NoInput, PasskeyList>(
      passkey_op({.method = "GET",
                  .path = "/api/auth/passkeys",
                  .id = "listPasskeys",
                  .summary = "Your passkeys",
                  .description = "Every passkey of yours, at every address, with here set on "
                                 "those that work at this one.",
                  .tags = {"auth"},
                  .errors = {401, 503}},
                 d),
      [d](Call& call, const NoInput&) -> Result<PasskeyList> {
        const auth::User user = TRY(current_user(call.ctx()));
        std::vector<db::Passkey> rows =
            TRY(d.queries.get<db::PasskeyQueries>().list_user_passkeys(call.ctx(), user.id));
        // Worked out once, then used for each row's here flag.
        std::string host = host_of(call, d);
        // Replaces the record's default limit with the constant from the auth code. With no rows,
        // items stays an empty list.
        PasskeyList out{.items = {}, .max = auth::kMaxPasskeys};
        for (const db::Passkey& r : rows) out.items.push_back(view(host, r));
        return out;
      });

  api.op<NoInput, PasskeyOptionsOutput>(
      passkey_op({.method = "POST",
                  .path = "/api/auth/passkeys/options",
                  .id = "startPasskey",
                  .summary = "Options for adding a passkey",
                  .description =
                      "Only from a browser, after confirming who you are on this sign-in in the "
                      "last ten minutes (confirmPassword or confirmPasskey), at home too: 403 "
                      "with the confirm-password problem type otherwise. 409 at the most an "
                      "account can hold.",
                  .tags = {"auth"},
                  .errors = {401, 403, 404, 409, 422, 429, 503}},
                 d),
      [d](Call& call, const NoInput&) -> Result<PasskeyOptionsOutput> {
        const auth::User user = TRY(current_user(call.ctx()));
        // The handler makes no check for a recent confirmation itself. The service reports
        // kConfirmFirst, which passkey_error turns into the 403 that tells the client to ask for
        // the password.
        auto o = d.passkeys->start_add(call.ctx(), origin_of(call), user);
        if (!o) return fail(passkey_error(call.ctx(), std::move(o).error(), d.log));
        return options(*o);
      });

  api.op<AddPasskeyInput, PasskeyView>(
      passkey_op({.method = "POST",
                  .path = "/api/auth/passkeys",
                  .id = "addPasskey",
                  .summary = "Add a passkey",
                  .tags = {"auth"},
                  .status = 201,
                  .errors = {401, 403, 404, 409, 422, 503},
                  .max_body = kReplyBody},
                 d),
      [d](Call& call, const AddPasskeyInput& in) -> Result<PasskeyView> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        std::string reply = TRY(credential_bytes(in.body.credential));
        std::string name = in.body.name.value_or("");
        // An absent name, an empty one and one that clips to nothing all get a name made from the
        // User-Agent. The clipped text serves this test only; a usable name goes to the service as
        // it was sent.
        if (auth::clip_runes(name, auth::kPasskeyNameMax).empty())
          name = activity::device_from("", "", "", "", "", in.user_agent).name;
        auto row =
            d.passkeys->finish_add(ctx, origin_of(call), in.body.ceremony, name, user, reply);
        if (!row) return fail(passkey_error(ctx, std::move(row).error(), d.log));
        log_passkey(ctx, log::Level::Info, "passkey added",
                    {{"passkey", row->name}, {"site", row->rp_id}}, d.log, user);
        // Built from the stored row, not from the request, so the answer shows the name as it was
        // kept.
        return view(host_of(call, d), *row);
      });

  api.op<RenamePasskeyInput, PasskeyView>(
      passkey_op({.method = "PATCH",
                  .path = "/api/auth/passkeys/{id}",
                  .id = "renamePasskey",
                  .summary = "Rename one of your passkeys",
                  .tags = {"auth"},
                  .errors = {401, 403, 404, 422, 503}},
                 d),
      [d](Call& call, const RenamePasskeyInput& in) -> Result<PasskeyView> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        // Comes after the sign-in check, so a visitor who isn't signed in gets 401 whatever the id
        // looks like.
        TRY(valid_id(in.id));
        // The user goes along with the id, because the id alone doesn't say whose passkey is
        // meant. kPasskeyNotFound becomes a plain 404.
        auto row = d.passkeys->rename(ctx, in.id, in.body.name, user);
        if (!row) return fail(passkey_error(ctx, std::move(row).error(), d.log));
        log_passkey(ctx, log::Level::Info, "passkey renamed", {{"passkey", row->name}}, d.log,
                    user);
        return view(host_of(call, d), *row);
      });

  api.op<PasskeyIdInput, NoBody>(
      passkey_op({.method = "DELETE",
                  .path = "/api/auth/passkeys/{id}",
                  .id = "removePasskey",
                  .summary = "Remove one of your passkeys",
                  .description = "It stops signing in at once. Your password and signed-in "
                                 "devices stay.",
                  .tags = {"auth"},
                  .errors = {401, 403, 404, 422, 503}},
                 d),
      [d](Call& call, const PasskeyIdInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        TRY(valid_id(in.id));
        // Gives back the removed row, since its name and site are still needed for the log line
        // below.
        auto row = d.passkeys->remove(ctx, in.id, user);
        if (!row) return fail(passkey_error(ctx, std::move(row).error(), d.log));
        log_passkey(ctx, log::Level::Info, "passkey removed",
                    {{"passkey", row->name}, {"site", row->rp_id}}, d.log, user);
        return NoBody{};
      });

  api.op<NoInput, PasskeyOptionsOutput>(
      passkey_op({.method = "POST",
                  .path = "/api/auth/confirm/passkey/options",
                  .id = "startPasskeyConfirm",
                  .summary = "Options for confirming it's you with a passkey",
                  .description = "In place of confirmPassword. The options name your passkeys at "
                                 "this address and ask for a fingerprint, face or PIN. 404 when "
                                 "you have none here.",
                  .tags = {"auth"},
                  .errors = {401, 404, 422, 429, 503}},
                 d),
      [d](Call& call, const NoInput&) -> Result<PasskeyOptionsOutput> {
        const auth::User user = TRY(current_user(call.ctx()));
        // Unlike the sign-in options, these are made for a known user, so they can name that
        // person's passkeys.
        auto o = d.passkeys->start_confirm(call.ctx(), origin_of(call), user);
        if (!o) return fail(passkey_error(call.ctx(), std::move(o).error(), d.log));
        return options(*o);
      });

  api.op<PasskeyReplyInput, NoBody>(
      passkey_op({.method = "POST",
                  .path = "/api/auth/confirm/passkey",
                  .id = "confirmPasskey",
                  .summary = "Confirm it's you with a passkey for ten minutes",
                  .description = "As confirmPassword does. It also lets changePassword go "
                                 "without the current password for those ten minutes. 422 when "
                                 "the passkey didn't ask for a fingerprint, face or PIN.",
                  .tags = {"auth"},
                  .errors = {401, 404, 409, 422, 503},
                  .max_body = kReplyBody},
                 d),
      [d](Call& call, const PasskeyReplyInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(current_user(ctx));
        std::string reply = TRY(credential_bytes(in.body.credential));
        auto done = d.passkeys->finish_confirm(ctx, origin_of(call), in.body.ceremony, user, reply);
        // A confirmation away from home is what opens sensitive admin work
        // there, so every attempt from outside is on the audit record.
        if (!netguard::trusted(ctx))
          set_admin_audit(call, "",
                          done ? "passkey confirmed away from home"
                               : "passkey confirmation failed away from home",
                          log::Level::Info, user);
        // Tested only after the audit entry is set. Returning sooner would keep failed attempts
        // from outside off the record.
        if (!done) return fail(passkey_error(ctx, std::move(done).error(), d.log));
        // As at sign-in, a counter that went back is logged as a warning and the confirmation
        // stands.
        if (done->counter_back)
          log_passkey(ctx, log::Level::Warn, "passkey counter went back",
                      {{"passkey", done->passkey_name}}, d.log, user);
        return NoBody{};
      });

  api.op<UserPathInput, NoBody>(
      passkey_op(admin_op({.method = "DELETE",
                           .path = "/api/users/{id}/passkeys",
                           .id = "removeUserPasskeys",
                           .summary = "Remove someone's passkeys (admin)",
                           .description =
                               "They stop signing in at once; the person's password and "
                               "signed-in devices stay. Use removePasskey for your own. Away "
                               "from trusted networks requires HTTPS and password confirmation.",
                           .tags = {"users"},
                           .errors = {403, 404, 409, 503}}),
                 d),
      [d](Call& call, const UserPathInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        // Comes before the user is looked up, so an admin who hasn't confirmed can't find out
        // which ids exist.
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        const auth::User admin = TRY(current_user(ctx));
        // Tells an admin to use the personal route for their own account. It needs only the two
        // ids, so it is settled before the database is asked.
        if (admin.id == in.id)
          return fail(problem(409, "remove your own passkeys under Account & devices"));
        // remove_all returns just a count, so this lookup is what tells an unknown user from one
        // without passkeys, and it gives the name for the log. Only a missing row becomes 404;
        // other database errors pass through unchanged.
        auto target = d.queries.get<db::UserQueries>().get_user(ctx, in.id);
        if (!target) {
          if (target.error().is(db::kNoRows)) return fail(problem(404, "user not found"));
          return fail(std::move(target).error());
        }
        // Zero is not a failure: removing from someone who has no passkeys is logged with a count
        // of 0 and answered like any other removal.
        int64_t removed = TRY(d.passkeys->remove_all(ctx, in.id));
        log_passkey(ctx, log::Level::Info, "passkeys removed by an admin",
                    {{"target", target->name}, {"target_id", in.id}, {"removed", removed}}, d.log,
                    admin);
        return NoBody{};
      });
}

}  // namespace vc::api

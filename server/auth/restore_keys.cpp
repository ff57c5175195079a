/*
 * Runs the enrolment of restore keys and the sign-ins made with them. Both begin in start, which
 * keeps a random challenge as a ceremony in the passkey part and returns its id with the request
 * options; enrol or finish_sign_in then takes that ceremony, which uses it up, and verifies the
 * reply against its challenge. Only after that do they take the service's grant lock and write in
 * one transaction, checking again there what may have changed meanwhile. Refused sign-ins are
 * counted against the address and, once a reply names a key, against that key.
 */
#include "auth/restore_keys.h"

#include <fmt/format.h>

#include <optional>

#include "auth/passkeys.h"
#include "auth/throttled.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "restorekey/restorekey.h"
#include "settings/store.h"

namespace vc::auth {
namespace {

constexpr size_t kChallengeBytes = 32;
constexpr int64_t kTimeoutMs = 300'000;
// Goes into the throttling message for a held key; a held address passes "" instead, so the two
// can be told apart.
constexpr std::string_view kKeyWhat = "failed sign-ins with this key";

db::Bytes bytes_of(std::string_view s) {
  return db::Bytes(s.begin(), s.end());
}

std::string text_of(const db::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// "<sentinel's text>: <cause>", counting as the sentinel.
Error wrapping(const Sentinel& s, const Error& cause) {
  return Error(s).with_message(std::string(s.message) + ": " + cause.message());
}

// A refused sign-in as a failed one: an error that already counts as
// kInvalidCredentials stays as it is.
Error invalid(const Error& cause) {
  // kNoRestoreKeyHere is let through as well: its text already begins with that of
  // kInvalidCredentials, so wrapping would repeat it, and callers could no longer ask for the more
  // exact sentinel.
  if (cause.is(kInvalidCredentials) || cause.is(kNoRestoreKeyHere)) return cause;
  return wrapping(kInvalidCredentials, cause);
}

// Either S and C are both 0 (a key that keeps no counter), or C moved on.
bool counter_moved(int64_t stored, uint32_t got) {
  // With 5 stored, 6 passes while 5 and 0 are refused. With 0 stored, 0 and 3 both pass, but once
  // 3 is stored a 0 no longer does. The cast widens the 32-bit counter, so its largest value stays
  // positive in the comparison.
  return (stored == 0 && got == 0) || static_cast<int64_t>(got) > stored;
}

Error counter_refusal(uint32_t got, int64_t stored) {
  return Error(kInvalidCredentials)
      .with_message(fmt::format("{}: counter {} after {}: a copied key, or a reply sent again",
                                kInvalidCredentials.message, got, stored));
}

// The label stands where a passkey has its host name. Since start and take both build the site
// here, a ceremony begun under one label is not found under another.
passkey::Site site_of(std::string_view label) {
  return passkey::Site{.id = std::string(label), .origin = ""};
}

}  // namespace

bool restore_keys_off_at_start(const Context& ctx, const settings::Store& settings,
                               const log::Logger& log) {
  // The "1" is the answer when nothing is stored, so a new server has the switch on; only a failed
  // read takes the branch below.
  auto v = settings.get(ctx, "auth.restore_keys", "1");
  if (!v) {
    log.warn(
        "could not read whether restore keys are on; they are off until Settings saves the "
        "switch",
        {{"err", v.error()}});
    return true;
  }
  return *v == "0";
}

std::string restore_options(std::string_view challenge, std::string_view label) {
  json::object o;
  // Empty, so the options name no credential and can be given to a caller who has not yet said who
  // they are.
  o["allowCredentials"] = json::array();
  o["challenge"] = crypto::base64url_encode(challenge, crypto::Padding::Unpadded);
  o["rpId"] = label;
  o["timeout"] = kTimeoutMs;
  o["userVerification"] = "discouraged";
  return json::serialize(o);
}

// The service, the passkey part and the clock are kept as references and must outlive this object.
RestoreKeys::RestoreKeys(Service& service, Passkeys& passkeys, Statements q, Clock& clock,
                         RestoreKeysOptions options)
    : service_(service),
      passkeys_(passkeys),
      q_(q),
      clock_(clock),
      options_(std::move(options)),
      key_limit_({.free = 5, .base = std::chrono::seconds(30), .max = std::chrono::minutes(15)},
                 clock) {}

Result<RestoreOptions> RestoreKeys::start(const Context& ctx, CeremonyKind kind, const User* user,
                                          std::string_view label) {
  if (!on()) return fail(kRestoreKeysOff);
  if (label.empty()) return fail(Error::internal("restore keys need the server's ID"));
  // Asked before the challenge is made and the ceremony is stored, so a caller over the start
  // limit takes up no ceremony.
  TRY(passkeys_.start_allowed(ctx));
  std::string challenge = TRY(crypto::random_bytes(kChallengeBytes));
  std::string options = restore_options(challenge, label);
  // Moves the challenge away, so the options text must have been built from it before this line.
  Ceremony c{.kind = kind, .site = site_of(label), .restore = std::move(challenge)};
  // An enrolment is bound to the person and to this very sign-in, and enrol hands take the user to
  // compare. A sign-in ceremony stays unbound, as nobody is known yet.
  if (user) {
    c.user_id = user->id;
    c.sign_in_id = user->sign_in_id;
  }
  std::string id = TRY(passkeys_.ceremonies().put(std::move(c)));
  return RestoreOptions{std::move(id), std::move(options)};
}

Result<RestoreOptions> RestoreKeys::start_enrol(const Context& ctx, std::string_view label,
                                                const User& user) {
  // Looks redundant, since start asks again, but without it a browser sign-in would be told
  // kRestoreKeyDeviceOnly while the switch is off.
  if (!on()) return fail(kRestoreKeysOff);
  if (user.kind != "device") return fail(kRestoreKeyDeviceOnly);
  return start(ctx, CeremonyKind::RestoreEnrol, &user, label);
}

Result<RestoreOptions> RestoreKeys::start_sign_in(const Context& ctx, std::string_view label) {
  return start(ctx, CeremonyKind::RestoreSignIn, nullptr, label);
}

Status RestoreKeys::enrol(const Context& ctx, std::string_view session_hash, std::string_view label,
                          std::string_view ceremony, const RestoreEnrolment& in) {
  if (!on()) return fail(kRestoreKeysOff);
  if (in.user.kind != "device") return fail(kRestoreKeyDeviceOnly);
  // Taken once: from here on a failure has used it up.
  Ceremony c = TRY(
      passkeys_.ceremonies().take(ceremony, CeremonyKind::RestoreEnrol, site_of(label), &in.user));
  auto key = restorekey::parse_key(in.public_key, in.algorithm);
  if (!key) return fail(wrapping(kRestoreKeyInvalid, key.error()));
  auto reply = restorekey::parse_assertion(in.reply);
  if (!reply) return fail(wrapping(kRestoreKeyInvalid, reply.error()));
  // Proves that the sender holds the private half of the public key sent along. The origin and
  // counter this check reports are stored with a new key, and later sign-ins are held to them.
  auto checked = reply->verify(*key, c.restore, label, "");
  if (!checked) return fail(wrapping(kRestoreKeyInvalid, checked.error()));

  // The sign-in may have ended since the request was authenticated, so it is validated again under
  // the lock, which is held until the transaction is over. Without this a key could be tied to a
  // sign-in that is gone.
  auto grant_lock = service_.hold_grants();
  TRY(service_.validate_sign_in(ctx, in.user.sign_in_id));
  const db::Bytes credential = bytes_of(reply->credential_id);
  return q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    std::optional<int64_t> key_id;
    auto found = tx.get_restore_key_by_credential(ctx, credential);
    if (found) {
      // The account is compared before the key, so someone else's credential gives
      // kRestoreKeyTaken whatever public key came with it. These refusals come before the first
      // write.
      if (found->user_id != in.user.id) return fail(kRestoreKeyTaken);
      if (text_of(found->public_key) != in.public_key || found->origin != checked->origin ||
          found->rp_id != label)
        return fail(Error(kRestoreKeyInvalid)
                        .with_message(std::string(kRestoreKeyInvalid.message) +
                                      ": enrolled here before with another public key, origin "
                                      "or label"));
      // Enrolled before with the same data: the row is reused and keeps its stored counter, even
      // when this reply carries a higher one.
      key_id = found->id;
    } else if (!found.error().is(db::kNoRows)) {
      return fail(std::move(found).error());
    }
    // Leaves one key at most for this sign-in. The credential is passed so that the row found
    // above is spared.
    TRY(tx.delete_other_restore_keys_of_session(ctx, session_hash, credential));
    if (!key_id)
      key_id = TRY(tx.create_restore_key(ctx, {.user_id = in.user.id,
                                               .credential_id = credential,
                                               .public_key = bytes_of(in.public_key),
                                               .algorithm = in.algorithm,
                                               .origin = checked->origin,
                                               .rp_id = std::string(label),
                                               .sign_count = checked->counter}));
    // Also needed for a reused row, because the same key may now be enrolled from a sign-in it is
    // not yet tied to.
    return tx.link_restore_key_session(ctx, *key_id, session_hash);
  });
}

Result<SignInResult> RestoreKeys::finish_sign_in(const Context& ctx, std::string_view label,
                                                 std::string_view ceremony,
                                                 const RestoreSignIn& in) {
  if (!on()) return fail(kRestoreKeysOff);
  // Used up even when a later step refuses.
  Ceremony c = TRY(
      passkeys_.ceremonies().take(ceremony, CeremonyKind::RestoreSignIn, site_of(label), nullptr));
  // The address is asked before the reply is parsed, but after the ceremony was taken, so a
  // throttled try uses its ceremony up too.
  if (Duration w = service_.sign_in_lock(ctx); w > Duration::zero())
    return fail(throttled_error(w, ""));
  auto reply = restorekey::parse_assertion(in.reply);
  if (!reply) {
    // No key is named yet, so only the address counts it.
    passkeys_.failed(ctx);
    return fail(wrapping(kInvalidCredentials, reply.error()));
  }
  // The key's wait is asked before the look-up, so a held credential gets the same answer whether
  // or not it is enrolled here.
  const std::string throttle_key = "restore key " + crypto::hex_encode(reply->credential_id);
  if (Duration w = key_limit_.wait(throttle_key); w > Duration::zero())
    return fail(throttled_error(w, kKeyWhat));
  // Counts the failure and shapes the error in one go, so it is for the caller's failures only.
  // Database errors and an unreadable stored key must be returned without it.
  auto refuse = [&](const Error& why) -> Error {
    passkeys_.failed(ctx);
    key_limit_.fail(throttle_key);
    return invalid(why);
  };

  const db::Bytes credential = bytes_of(reply->credential_id);
  // Fixed once and used for both look-ups, so the key is judged live or lapsed at the same moment
  // each time.
  const std::string now = db::format_time(clock_.now());
  auto stored = q_.get<db::RestoreKeyQueries>().get_live_restore_key(ctx, credential, now);
  if (!stored) {
    if (stored.error().is(db::kNoRows)) return fail(refuse(Error(kNoRestoreKeyHere)));
    return fail(std::move(stored).error());
  }
  // A stored key that no longer reads is the server's fault, not the caller's.
  auto key = restorekey::parse_key(text_of(stored->public_key), stored->algorithm);
  if (!key)
    return fail(std::move(key).error().wrap("stored restore key").with_kind(ErrorKind::Internal));
  // Checked against the label and origin kept at enrolment, not against anything the request says.
  auto checked = reply->verify(*key, c.restore, stored->rp_id, stored->origin);
  if (!checked) return fail(refuse(checked.error()));
  if (!counter_moved(stored->sign_count, checked->counter))
    return fail(refuse(counter_refusal(checked->counter, stored->sign_count)));
  if (options_.before_grant) options_.before_grant();

  std::optional<SignInResult> done;
  auto grant_lock = service_.hold_grants();
  Status st = q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Another sign-in with the same reply may have won meanwhile.
    auto again = tx.get_live_restore_key(ctx, credential, now);
    if (!again) return fail(std::move(again).error());
    // The first checks ran without the lock. With 1 stored, two replies carrying 2 may both pass
    // them; the winner stores 2, and the loser then fails here since 2 is not above 2. Another id
    // means that the key was deleted and enrolled anew meanwhile, so the verified public key may
    // not be the current one.
    if (again->id != stored->id || !counter_moved(again->sign_count, checked->counter))
      return fail(kInvalidCredentials);
    db::User person = TRY(tx.get_user(ctx, again->user_id));
    Client device = in.client;
    // Set here whatever the caller filled in: a restore key makes device sign-ins only.
    device.kind = "device";
    Grant g = TRY(service_.create_session_on(tx, ctx, person.id, device));
    TRY(tx.touch_restore_key(ctx, checked->counter, again->id));
    // Ties the new sign-in by the hash of its token, as enrol does with session_hash. It shares
    // the transaction with the session and the counter, so none of the three is kept without the
    // others.
    TRY(tx.link_restore_key_session(ctx, again->id, crypto::sha256_hex(g.token)));
    done = SignInResult{
        .user = User{.id = person.id, .name = person.name, .is_admin = person.is_admin == 1},
        .grant = std::move(g)};
    return ok();
  });
  grant_lock.unlock();
  if (!st) {
    // No row here means that the key or its owner vanished after the first look-up. That counts as
    // a failed sign-in, while other database errors are passed on uncounted.
    if (st.error().is(kInvalidCredentials) || st.error().is(db::kNoRows))
      return fail(refuse(Error(kInvalidCredentials)));
    return fail(std::move(st).error());
  }
  // Clears the key's failures only once the transaction has succeeded; the address's count is not
  // touched here.
  key_limit_.succeed(throttle_key);
  return std::move(*done);
}

Result<bool> RestoreKeys::remove(const Context& ctx, std::string_view sign_in_id) {
  // The same lock as in enrol and finish_sign_in, so a key is not deleted in the middle of either
  // one's transaction.
  auto grant_lock = service_.hold_grants();
  int64_t n = TRY(q_.get<db::RestoreKeyQueries>().delete_restore_key_of_session(ctx, sign_in_id));
  return n > 0;
}

}  // namespace vc::auth

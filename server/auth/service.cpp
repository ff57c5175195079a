/*
 * Signs people in and keeps their sessions: it checks passwords behind throttles and an optional
 * challenge, hands out random tokens and stores their SHA-256 digests. A login passes the
 * throttle, the challenge, a hashing slot and the password check, then takes grant_mu_ and
 * re-reads the user before the session row is written. That mutex orders logins against password
 * changes, revocations and deletions, and it guards confirmed_, the in-memory confirmations keyed
 * by a session's public id. Password changes and deletions write the database first and drop
 * pairings and confirmations only after success. Later requests present the token, which is hashed
 * to find its row and may push the expiry forward.
 */
#include "auth/service.h"

#include <fmt/format.h>

#include <algorithm>

#include "auth/account_input.h"
#include "auth/pairings.h"
#include "auth/passkeys.h"
#include "auth/throttled.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

// Hex encoding doubles this, so a token is 64 characters long.
constexpr size_t kTokenBytes = 32;
// Gives 16 hex characters. This id names a session in lists and revocations without exposing its
// token.
constexpr size_t kPublicIdBytes = 8;

// Renewal thresholds: a session is written at most once an hour, sooner
// only when it shows up from another known address.
constexpr Duration kRenewAfter = std::chrono::hours(1);
constexpr Duration kRenewOnMoveAfter = std::chrono::seconds(60);
// How long a re-confirmation stands; it is never extended.
constexpr Duration kConfirmationLifetime = std::chrono::minutes(10);

// A user row knows nothing of sessions, so sign_in_id and kind keep their defaults. An is_admin
// value other than 1 counts as not an admin.
User user_of(const db::User& row) {
  return User{.id = row.id, .name = row.name, .is_admin = row.is_admin == 1};
}

}  // namespace

// Trims before cutting, so leading spaces do not use up the allowance. The limit counts bytes, not
// characters.
std::string clip_client_text(std::string_view s, size_t max_bytes) {
  return std::string(truncate_utf8(trim_unicode_space(s), max_bytes));
}

// A zero or negative lifetime falls back to the default: 720 hours, or 30 days, for browser
// sessions and 365 days for devices.
Service::Service(Statements q, Clock& clock, ServiceOptions options)
    : q_(q),
      clock_(clock),
      ttl_(options.session_ttl > Duration::zero() ? options.session_ttl : std::chrono::hours(720)),
      secure_(options.secure_cookies),
      hash_params_(options.hash_params),
      after_password_check_(std::move(options.after_password_check)),
      device_ttl_(options.device_ttl > Duration::zero() ? options.device_ttl
                                                        : std::chrono::hours(24 * 365)),
      challenge_(std::move(options.challenge)),
      limit_({.free = 5, .base = std::chrono::seconds(30), .max = std::chrono::minutes(15)}, clock),
      addr_limit_({.free = 20, .base = std::chrono::seconds(30), .max = std::chrono::minutes(15)},
                  clock),
      name_limit_({.free = 50, .window = std::chrono::hours(1)}, clock),
      restore_off_(options.restore_keys_off),
      media_key_(crypto::hex_decode(new_media_key()).value()),
      check_limit_({.free = 20, .window = std::chrono::hours(24)}, clock),
      rejected_({.free = 9, .window = std::chrono::hours(1)}, clock) {
  // The parts keep a reference to the service, which outlives them: it
  // owns them.
  if (options.passkeys) {
    // The plain pointer is taken before ownership moves into passkeys_. It stays valid only as
    // long as passkeys_ holds this same object.
    auto part = std::make_unique<Passkeys>(*this, q_, clock_, options.passkeys->off);
    passkey_part_ = part.get();
    passkeys_ = std::move(part);
  }
  if (options.pairings) {
    auto desk = std::make_unique<PairingDesk>(*this);
    pairing_desk_ = desk.get();
    pairings_ = std::move(desk);
  } else if (options.pairings_stand_in) {
    pairings_ = std::move(options.pairings_stand_in);
  }
}

Duration Service::device_ttl() const {
  return device_ttl_;
}

// Any kind other than "device" gets the browser lifetime, which matches how create_session_on
// normalises the kind it stores.
Duration Service::ttl_for(std::string_view kind) const {
  return kind == "device" ? device_ttl() : ttl_;
}

// The name is checked first, so a bad one is refused before it takes a hashing slot or costs a
// hash.
Result<User> Service::create_user(const Context& ctx, std::string_view name,
                                  std::string_view password, bool is_admin) {
  std::string clean = TRY(account_name(name));
  // Account creation has no key of its own: only the server-wide bound on
  // concurrent hashes applies. The slot goes back on every way out.
  PasswordSlot slot = TRY(passwords_.admit(ctx, ""));
  std::string hash = TRY(hash_password_with(password, hash_params_));
  auto row = q_.get<db::UserQueries>().create_user(ctx, clean, hash, is_admin);
  // Runs before the error check on purpose: a failed call does not prove that no row was written,
  // so the remembered count must not be relied on either way.
  users_.changed();
  if (!row) {
    // Duplicates are left to the database's unique constraint, so two calls racing on one name
    // need no lock here. The loser gets this message.
    if (db::is_unique_violation(row.error()))
      return fail(Error::invalid(fmt::format("a user named {} already exists", quote(clean))));
    return fail(std::move(row).error());
  }
  return user_of(*row);
}

// The query is handed to users_, which create_user and delete_user notify through changed(). A new
// path that adds or removes users has to do the same, or setup_required may work from an old
// count.
Result<int64_t> Service::count_users(const Context& ctx) {
  return users_.get([&] { return q_.get<db::UserQueries>().count_users(ctx); });
}

Result<bool> Service::setup_required(const Context& ctx) {
  int64_t n = TRY(count_users(ctx));
  return n == 0;
}

// The challenge runs before the lock, so a slow verification does not hold up other setup calls.
// Under setup_mu_ the count and the creation are one step; without it two requests could both see
// zero users and both create an admin. If only the session fails, the account remains, later calls
// return kSetupDone and the admin uses login.
Result<SetupResult> Service::setup(const Context& ctx, std::string_view name,
                                   std::string_view password, std::string_view challenge_token,
                                   const Client& client) {
  TRY(pass_challenge(ctx, challenge_token));
  std::lock_guard lock(setup_mu_);
  if (!TRY(setup_required(ctx))) return fail(kSetupDone);
  User user = TRY(create_user(ctx, name, password, true));
  Grant grant = TRY(create_session(ctx, user.id, client));
  return SetupResult{std::move(user), std::move(grant)};
}

// Reports the longest wait that applies and counts nothing itself; failures are counted where the
// check is made. With 0 seconds for the name, 30 for the name and client together and 120 for the
// address, the caller is refused for 120.
Status Service::throttled(const Context& ctx, std::string_view name) {
  ThrottleKeys k = throttle_keys(ctx, name);
  Duration wait = Duration::zero();
  // Away from home a name locks for everyone at once; at home the owner
  // can still sign in while the internet guesses.
  if (!netguard::from(ctx).first.home) wait = name_limit_.wait(k.name);
  if (!k.name_client.empty()) wait = std::max(wait, limit_.wait(k.name_client));
  wait = std::max(wait, addr_limit_.wait(k.client, k.shared));
  if (wait > Duration::zero()) return fail(throttled_error(wait, ""));
  return ok();
}

// Passes at once when no challenge is set up or required. Otherwise the address bound, the
// server-wide bound and the slot are tried in that order, so a refused request never reaches the
// provider.
Status Service::pass_challenge(const Context& ctx, std::string_view token) {
  const std::shared_ptr<Challenge>& gate = challenge_;
  if (!gate || !gate->required()) return ok();
  ThrottleKeys k = throttle_keys(ctx, "");
  if (Duration w = check_limit_.wait(k.client, k.shared); w > Duration::zero())
    return fail(throttled_error(w, "failed sign-in checks from this address"));
  // Read once, so the check before the call and the count after it agree even if the answer
  // changes while the provider is working.
  const bool scarce = gate->scarce();
  // Clients at home skip the server-wide refusal, though their own failed tokens still count
  // towards it below.
  if (scarce && !netguard::from(ctx).first.home) {
    if (Duration w = rejected_.wait("server"); w > Duration::zero())
      return fail(throttled_error(w, "failed sign-in checks on this server"));
  }
  ChallengeSlot slot = TRY(challenges_.admit());
  Status verdict = gate->verify(ctx, token, netguard::client_ip(ctx));
  // Only a failed challenge is counted. Other errors, such as an unreachable provider, go back to
  // the caller without being held against the address.
  if (!verdict && verdict.error().is(kChallengeFailed)) {
    // The address limit is the one throttled() reads, so failed challenges also delay later
    // password attempts from the same address.
    addr_limit_.fail(k.client, k.shared);
    check_limit_.fail(k.client, k.shared);
    // A token never sent cost the provider nothing, so it does not bring
    // the server nearer to refusing everyone.
    if (scarce && !verdict.error().as<NotShapedToken>()) rejected_.fail("server");
  }
  return verdict;
}

// Callers must hold a hashing slot and have passed throttled() after getting it, because this
// spends one password hash and feeds the limits. The returned row carries the hash that was
// checked, so a caller can later detect that the password has changed.
Result<db::User> Service::verify_account(const Context& ctx, const ThrottleKeys& keys,
                                         std::string_view name, std::string_view password) {
  auto row = q_.get<db::UserQueries>().get_user_by_name(ctx, trim_unicode_space(name));
  // Only "no such account" is a wrong name: a busy or failing database must
  // not tell people their password is wrong nor count towards a lock-out.
  if (!row && !row.error().is(db::kNoRows)) return fail(std::move(row).error());
  if (row && verify_password(row->password_hash, password)) {
    // Success is reported only for this name and client together. The address and name limits keep
    // their failures, so signing in to one account does not wipe out guesses made against others.
    if (!keys.name_client.empty()) limit_.succeed(keys.name_client);
    return row;
  }
  // An unknown name costs one hash too, so timing does not tell names apart.
  if (!row) (void)verify_password(dummy_hash(), password);
  if (!keys.name_client.empty()) limit_.fail(keys.name_client);
  addr_limit_.fail(keys.client, keys.shared);
  name_limit_.fail(keys.name);
  // A wrong name and a wrong password end in the same error, so the answer does not reveal which
  // accounts exist.
  return fail(kInvalidCredentials);
}

// The throttle comes before the challenge so that a locked-out client does not use up a provider
// call. The password is then checked outside grant_mu_, because hashing is slow and would hold up
// every other grant.
Result<SignInResult> Service::login(const Context& ctx, std::string_view name,
                                    std::string_view password, std::string_view challenge_token,
                                    const Client& client) {
  TRY(throttled(ctx, name));
  TRY(pass_challenge(ctx, challenge_token));
  ThrottleKeys keys = throttle_keys(ctx, name);
  PasswordSlot slot = TRY(passwords_.admit(ctx, keys.name_client));
  // Another attempt may have failed while this one waited for its slot.
  TRY(throttled(ctx, name));
  db::User checked = TRY(verify_account(ctx, keys, name, password));
  // Runs in the gap where a password change can slip in. grant_mu_ is not held yet, so the hook
  // may call methods that take it.
  if (after_password_check_) after_password_check_();

  // replace_password commits under this same lock. Either the session is written first and that
  // change deletes it, or the change comes first and the hash comparison below refuses the login.
  std::lock_guard grant(grant_mu_);
  auto now = q_.get<db::UserQueries>().get_user(ctx, checked.id);
  if (!now) {
    // The account was deleted after its password was checked; the caller sees an ordinary failed
    // login.
    if (now.error().is(db::kNoRows)) return fail(kInvalidCredentials);
    return fail(std::move(now).error());
  }
  // The password changed between the check and here: the one just
  // verified no longer opens the account.
  if (now->password_hash != checked.password_hash) return fail(kInvalidCredentials);
  Grant grant_out = TRY(create_session(ctx, now->id, client));
  return SignInResult{user_of(*now), std::move(grant_out)};
}

// The token is validated first because confirmed_ is keyed by the public id, which the token alone
// does not give. An expired or unknown token yields kNotSignedIn and nothing is deleted.
Status Service::logout(const Context& ctx, std::string_view token) {
  std::lock_guard grant(grant_mu_);
  User u = TRY(validate_session(ctx, token));
  TRY(q_.get<db::UserQueries>().delete_session(ctx, crypto::sha256_hex(token)));
  confirmed_.erase(u.sign_in_id);
  return ok();
}

// Checks a password without a challenge and without creating a session. The throttle is read after
// the slot is granted, so failures recorded during the wait count.
Result<User> Service::check_password(const Context& ctx, std::string_view name,
                                     std::string_view password) {
  ThrottleKeys keys = throttle_keys(ctx, name);
  PasswordSlot slot = TRY(passwords_.admit(ctx, keys.name_client));
  TRY(throttled(ctx, name));
  db::User row = TRY(verify_account(ctx, keys, name, password));
  return user_of(row);
}

// The session holding keep_token survives and the user's others end. Passkeys are left alone, so
// the returned count is zero and is dropped.
Status Service::change_password(const Context& ctx, int64_t user_id, std::string_view password,
                                std::string_view keep_token) {
  // An empty keep_token (a request admitted without a session) keeps none.
  TRY(replace_password(ctx, user_id, password, keep_token, false));
  return ok();
}

// Ends all of the user's sessions and returns how many passkeys were removed, which is 0 when
// remove_passkeys is false.
Result<int64_t> Service::reset_password(const Context& ctx, int64_t user_id,
                                        std::string_view password, bool remove_passkeys) {
  return replace_password(ctx, user_id, password, "", remove_passkeys);
}

Result<int64_t> Service::replace_password(const Context& ctx, int64_t user_id,
                                          std::string_view password, std::string_view keep_token,
                                          bool remove_passkeys) {
  PasswordSlot slot = TRY(passwords_.admit(ctx, ""));
  // Hashed before the lock and the transaction, so neither is held during the slow part.
  std::string hash = TRY(hash_password_with(password, hash_params_));
  std::lock_guard grant(grant_mu_);
  int64_t removed = 0;
  // The password, passkeys and sessions change together. If one step fails, the old password and
  // its sessions all stay in force.
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    TRY(tx.update_user_password(ctx, hash, user_id));
    if (remove_passkeys) removed = TRY(tx.delete_user_passkeys(ctx, user_id));
    if (keep_token.empty()) return tx.delete_user_sessions(ctx, user_id);
    return tx.delete_user_sessions_except(ctx, user_id, crypto::sha256_hex(keep_token));
  }));
  // Only after the commit: a failed change leaves memory as it was.
  pairings_->drop_approved_by(user_id);
  forget_confirmations(user_id);
  if (remove_passkeys) {
    passkeys_->clear_site_cache();
    passkeys_->forget_user(user_id);
  }
  return removed;
}

// Takes grant_mu_ itself; code that already holds it uses end_sign_in_locked, which does the same
// work.
Status Service::revoke(const Context& ctx, std::string_view public_id) {
  std::lock_guard grant(grant_mu_);
  TRY(q_.get<db::UserQueries>().delete_session_by_public_id(ctx, public_id));
  confirmed_.erase(std::string(public_id));
  return ok();
}

// Only a missing row becomes kSessionNotFound; other database errors pass through unchanged.
Result<int64_t> Service::session_owner(const Context& ctx, std::string_view public_id) {
  auto owner = q_.get<db::UserQueries>().get_session_owner(ctx, public_id);
  if (!owner && owner.error().is(db::kNoRows)) return fail(kSessionNotFound);
  return owner;
}

// A user_id of 0 lists the sessions of all users, and the restore-key query below follows the same
// choice.
Result<std::vector<Session>> Service::sessions(const Context& ctx, int64_t user_id,
                                               std::string_view caller_token) {
  std::string now = db::format_time(clock_.now());
  std::vector<db::ListSessionsRow> rows =
      TRY(user_id != 0 ? q_.get<db::UserQueries>().list_user_sessions(ctx, user_id, now)
                       : q_.get<db::UserQueries>().list_sessions(ctx, now));
  // Without a caller token this stays empty, and no session is marked as current.
  std::string caller_hash = caller_token.empty() ? "" : crypto::sha256_hex(caller_token);
  std::vector<std::string> with_keys = TRY(
      user_id != 0 ? q_.get<db::RestoreKeyQueries>().list_user_restore_key_sessions(ctx, user_id)
                   : q_.get<db::RestoreKeyQueries>().list_restore_key_sessions(ctx));
  // binary_search below gives correct answers only on a sorted list.
  std::sort(with_keys.begin(), with_keys.end());
  std::vector<Session> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    Session s;
    // The row's strings are moved out except token_hash, which the current and restore_key tests
    // below still need.
    s.id = std::move(r.public_id);
    s.user_id = r.user_id;
    s.user_name = std::move(r.user_name);
    s.kind = std::move(r.kind);
    s.name = std::move(r.name);
    s.product = std::move(r.product);
    s.platform = std::move(r.platform);
    s.version = std::move(r.version);
    s.model = std::move(r.model);
    s.device_id = std::move(r.device_key);
    s.user_agent = std::move(r.user_agent);
    s.last_ip = std::move(r.last_ip);
    s.created_at = db::parse_time(r.created_at);
    s.last_seen_at = db::parse_time(r.last_seen_at);
    s.expires_at = db::parse_time(r.expires_at);
    s.current = !caller_hash.empty() && r.token_hash == caller_hash;
    s.restore_key = std::binary_search(with_keys.begin(), with_keys.end(), r.token_hash);
    out.push_back(std::move(s));
  }
  return out;
}

// The count is invalidated before the error check, as in create_user. Everything after TRY runs
// only once the user is gone from the database.
Status Service::delete_user(const Context& ctx, int64_t user_id) {
  std::lock_guard grant(grant_mu_);
  auto deleted = q_.get<db::UserQueries>().delete_user(ctx, user_id);
  users_.changed();
  TRY(deleted);
  pairings_->drop_approved_by(user_id);
  forget_confirmations(user_id);
  passkeys_->clear_site_cache();
  passkeys_->forget_user(user_id);
  return ok();
}

// Finds a live session by its public id. That shows the session still exists, not that the caller
// holds its token.
Result<User> Service::validate_sign_in(const Context& ctx, std::string_view public_id) {
  auto row = q_.get<db::UserQueries>().get_active_session_by_id(ctx, public_id,
                                                                db::format_time(clock_.now()));
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kNotSignedIn);
    return fail(std::move(row).error());
  }
  return User{.id = row->user_id,
              .name = std::move(row->name),
              .is_admin = row->is_admin == 1,
              .sign_in_id = std::move(row->public_id)};
}

// Ends the sessions that expired pairings hand over, then deletes sessions past their expiry. The
// returned status is that of the second part; ids that failed in the first wait for the next pass.
Status Service::reap(const Context& ctx) {
  std::vector<std::string> expired = pairings_->take_expired();
  {
    std::lock_guard grant(grant_mu_);
    // The list outlives the call, so ids left from an earlier pass are tried again together with
    // the new ones.
    approvers_to_end_.insert(approvers_to_end_.end(), std::make_move_iterator(expired.begin()),
                             std::make_move_iterator(expired.end()));
    std::vector<std::string> still;
    for (auto& id : approvers_to_end_) {
      // A failed delete keeps the id and its confirmation. With three ids where the second fails,
      // the first and third are finished and the second alone is carried over.
      if (!q_.get<db::UserQueries>().delete_session_by_public_id(ctx, id)) {
        still.push_back(std::move(id));
        continue;
      }
      confirmed_.erase(id);
    }
    approvers_to_end_ = std::move(still);
  }
  return q_.get<db::UserQueries>().delete_expired_sessions(ctx, db::format_time(clock_.now()));
}

// The worker captures this, so it must be stopped before the service is destroyed. A failed pass
// is logged and the loop goes on; it ends when wait_for returns true.
Worker Service::start_reaper(const Context& root, log::Logger log, Duration every) {
  return Worker::start(root, [this, log = std::move(log), every](const Context& ctx) {
    // The first pass comes one interval after start: start-up has enough
    // to do, and a lapsed session is dead to every lookup anyway.
    while (!ctx.wait_for(every)) {
      if (Status r = reap(ctx); !r) log.warn("reap sessions", {{"err", r.error()}});
    }
  });
}

// Follows the steps of login without the challenge, and records a confirmation on the existing
// sign-in instead of creating a session.
Status Service::confirm_password(const Context& ctx, std::string_view password, const User& user) {
  ThrottleKeys keys = throttle_keys(ctx, user.name);
  PasswordSlot slot = TRY(passwords_.admit(ctx, keys.name_client));
  TRY(throttled(ctx, user.name));
  db::User checked = TRY(verify_account(ctx, keys, user.name, password));
  if (after_password_check_) after_password_check_();

  std::lock_guard grant(grant_mu_);
  // The session may have ended while the password was being hashed. This then fails and nothing is
  // recorded.
  User live = TRY(validate_sign_in(ctx, user.sign_in_id));
  // verify_account looked the account up by name, which may meanwhile belong to someone else, so
  // the ids are compared below as well as the hashes.
  db::User now = TRY(q_.get<db::UserQueries>().get_user(ctx, user.id));
  // A rename or a password change that raced the check makes it fail.
  if (live.id != user.id || checked.id != user.id || now.password_hash != checked.password_hash)
    return fail(kInvalidCredentials);
  record_confirmation(false, user);
  return ok();
}

// Takes grant_mu_, so it must not be called with that lock held; confirmed_locked is for that
// case. Pruning first means a lapsed entry is not returned.
std::optional<ConfirmationInfo> Service::confirmation(const User& user) {
  std::lock_guard grant(grant_mu_);
  prune_confirmations();
  auto it = confirmed_.find(user.sign_in_id);
  if (it == confirmed_.end() || it->second.user_id != user.id) return std::nullopt;
  return ConfirmationInfo{.until = it->second.expires, .by_passkey = it->second.passkey};
}

// The caller must hold grant_mu_. A new confirmation replaces the old entry with its own ten
// minutes: one by password at 12:00 and one by passkey at 12:04 leave a single passkey entry that
// lapses at 12:14.
void Service::record_confirmation(bool by_passkey, const User& user) {
  prune_confirmations();
  confirmed_[user.sign_in_id] =
      ConfirmationEntry{.user_id = user.id,
                        .expires = clock_.now().add(kConfirmationLifetime),
                        .passkey = by_passkey};
}

// Relies on the caller holding grant_mu_, and the answer holds only until that lock is released.
bool Service::confirmed_locked(const User& user) {
  prune_confirmations();
  auto it = confirmed_.find(user.sign_in_id);
  return it != confirmed_.end() && it->second.user_id == user.id;
}

void Service::record_passkey_confirmation_locked(const User& user) {
  record_confirmation(true, user);
}

void Service::forget_confirmations_locked(int64_t user_id) {
  forget_confirmations(user_id);
}

// The confirmation is erased only after the delete succeeds, so on an error the session and its
// confirmation both remain.
Status Service::end_sign_in_locked(const Context& ctx, std::string_view public_id) {
  TRY(q_.get<db::UserQueries>().delete_session_by_public_id(ctx, public_id));
  confirmed_.erase(std::string(public_id));
  return ok();
}

// For sign-ins that come without a name, so only the address is looked at. It is the same count
// login uses, so failures by either route delay both.
Duration Service::sign_in_lock(const Context& ctx) {
  ThrottleKeys k = throttle_keys(ctx, "");
  return addr_limit_.wait(k.client, k.shared);
}

void Service::count_failed_sign_in(const Context& ctx) {
  ThrottleKeys k = throttle_keys(ctx, "");
  addr_limit_.fail(k.client, k.shared);
}

// These three share limit_ with the password checks, so a key passed here must differ from the
// name_client keys or the two would count together.
Duration Service::guess_wait(std::string_view key) {
  return limit_.wait(key);
}

void Service::guess_failed(std::string_view key) {
  limit_.fail(key);
}

void Service::guess_succeeded(std::string_view key) {
  limit_.succeed(key);
}

// An entry is gone at the very instant it expires: one recorded at 12:00:00 no longer counts at
// 12:10:00.
void Service::prune_confirmations() {
  Time now = clock_.now();
  std::erase_if(confirmed_, [&](const auto& e) { return e.second.expires <= now; });
}

// Entries are keyed by sign-in and one user may have several, so the whole map is scanned.
void Service::forget_confirmations(int64_t user_id) {
  std::erase_if(confirmed_, [&](const auto& e) { return e.second.user_id == user_id; });
}

Result<Grant> Service::create_session(const Context& ctx, int64_t user_id, const Client& client) {
  return create_session_on(q_, ctx, user_id, client);
}

// Takes the query object as a parameter, so the session can be written through the caller's own
// one rather than q_. The plain token leaves only in the returned Grant and cannot be read back
// from the row.
Result<Grant> Service::create_session_on(const db::UserQueries& q, const Context& ctx,
                                         int64_t user_id, const Client& client) {
  Grant g;
  // An unknown or empty kind is stored as "browser", so the row holds one of two values.
  g.kind = client.kind == "device" ? "device" : "browser";
  g.token = crypto::hex_encode(TRY(crypto::random_bytes(kTokenBytes)));
  g.session_id = crypto::hex_encode(TRY(crypto::random_bytes(kPublicIdBytes)));
  // One clock reading serves both creation and expiry, so the stored times differ by exactly the
  // lifetime.
  Time now = clock_.now();
  g.expires_at = now.add(ttl_for(g.kind));

  db::CreateSessionParams p;
  p.token_hash = crypto::sha256_hex(g.token);
  p.public_id = g.session_id;
  p.user_id = user_id;
  // These texts come from the client, so each is trimmed and cut to a byte limit before it is
  // stored.
  p.user_agent = clip_client_text(client.user_agent, 200);
  p.expires_at = db::format_time(g.expires_at);
  p.kind = g.kind;
  p.device_key = clip_client_text(client.device_key, 64);
  p.name = clip_client_text(client.name, 64);
  p.product = clip_client_text(client.product, 64);
  p.platform = clip_client_text(client.platform, 32);
  p.version = clip_client_text(client.version, 32);
  p.last_ip = netguard::client_ip(ctx);
  p.model = clip_client_text(client.model, 64);
  p.now = db::format_time(now);
  TRY(q.create_session(ctx, p));
  return g;
}

// An empty token is refused without a query. The current time goes along so that a lapsed session
// is not found, and a missing row becomes kNotSignedIn; other errors pass through, so a database
// failure does not look like a sign-out.
Result<db::GetSessionRow> Service::live_session(const Context& ctx, std::string_view token) {
  if (token.empty()) return fail(kNotSignedIn);
  auto row = q_.get<db::UserQueries>().get_session(ctx, crypto::sha256_hex(token),
                                                   db::format_time(clock_.now()));
  if (!row && row.error().is(db::kNoRows)) return fail(kNotSignedIn);
  return row;
}

// Reads without renewing; authenticate is the variant that may extend the session.
Result<User> Service::validate_session(const Context& ctx, std::string_view token) {
  db::GetSessionRow row = TRY(live_session(ctx, token));
  return User{.id = row.user_id,
              .name = std::move(row.name),
              .is_admin = row.is_admin == 1,
              .sign_in_id = std::move(row.public_id),
              .kind = std::move(row.kind)};
}

Result<Authenticated> Service::authenticate(const Context& ctx, std::string_view token) {
  db::GetSessionRow row = TRY(live_session(ctx, token));
  Time now = clock_.now();
  std::string address = netguard::client_ip(ctx);
  Duration age = now.since(db::parse_time(row.last_seen_at));
  // An unknown client address does not count as a move.
  bool moved = !address.empty() && address != row.last_ip;
  Authenticated out;
  // From the same address, a session last written 59 minutes ago is left alone and one of 61
  // minutes is renewed. From a new address, 45 seconds is too soon and 90 seconds is enough. The
  // new expiry counts from now, not from the old expiry.
  if (age > kRenewAfter || (moved && age > kRenewOnMoveAfter)) {
    // A failed write only means the session slides later; the request
    // stays signed in and no cookie is sent again.
    out.renewed =
        q_.get<db::UserQueries>()
            .touch_session(ctx, db::format_time(now), db::format_time(now.add(ttl_for(row.kind))),
                           address, row.token_hash)
            .has_value();
  }
  // Must stay after the renewal, which still reads row.kind; the moves here empty it.
  out.user = User{.id = row.user_id,
                  .name = std::move(row.name),
                  .is_admin = row.is_admin == 1,
                  .sign_in_id = std::move(row.public_id),
                  .kind = std::move(row.kind)};
  return out;
}

// The value is written without escaping, which suits the hex tokens made above and the empty value
// used for clearing.
std::string Service::cookie_text(const Context& ctx, std::string_view value,
                                 std::optional<int64_t> max_age) const {
  std::string out = fmt::format("{}={}; Path=/", kSessionCookie, value);
  if (max_age) out += fmt::format("; Max-Age={}", *max_age);
  out += "; HttpOnly";
  // Set by configuration or when the request itself came over HTTPS. On plain HTTP browsers
  // generally reject a Secure cookie, and the sign-in would not stick.
  if (secure_ || netguard::from(ctx).first.https) out += "; Secure";
  out += "; SameSite=Lax";
  return out;
}

std::string Service::session_cookie(const Context& ctx, std::string_view token) const {
  // Whole seconds, cut; a lifetime under a second sends no Max-Age, so the
  // cookie lasts until the browser closes rather than being cleared at once.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl_).count();
  // The default of 720 hours gives Max-Age=2592000. The browser lifetime is used here whatever the
  // session's kind.
  return cookie_text(ctx, token, secs >= 1 ? std::optional<int64_t>(secs) : std::nullopt);
}

// Max-Age=0 tells the browser to delete the cookie. Sharing cookie_text keeps the name and path
// the same, which the browser needs to match the stored one.
std::string Service::clearing_cookie(const Context& ctx) const {
  return cookie_text(ctx, "", 0);
}

void Service::set_cookie(http::Headers& headers, const Context& ctx, std::string_view token) const {
  headers.add("Set-Cookie", session_cookie(ctx, token));
}

void Service::clear_cookie(http::Headers& headers, const Context& ctx) const {
  headers.add("Set-Cookie", clearing_cookie(ctx));
}

}  // namespace vc::auth

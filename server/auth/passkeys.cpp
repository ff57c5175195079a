/*
 * Signs people in with passkeys, adds passkeys to an account, confirms a signed-in person and
 * manages the stored passkeys. A ceremony takes two requests: the start call checks the origin,
 * counts the attempt and keeps the relying party's session data in ceremonies_ under a token, and
 * the finish call takes it back and verifies the response. Finish calls take the service's grant
 * lock only after verification and then read again what may have changed meanwhile. Removals hold
 * the same lock, so none can slip in between that check and its result. mu_ guards the site cache
 * alone, may be taken inside the grant lock and is not held during a query.
 */
#include "auth/passkeys.h"

#include <algorithm>

#include "auth/account_input.h"
#include "auth/throttle_keys.h"
#include "auth/throttled.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/errors.h"
#include "db/queries.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

// When the cache is full it is emptied as a whole; no entry is evicted singly.
constexpr size_t kSiteCacheMax = 64;
constexpr size_t kHandleBytes = 32;
constexpr std::string_view kStartsWhat = "passkey attempts from this address";

// The database layer holds raw bytes and the passkey code strings. Both directions copy byte for
// byte, so the strings needn't be readable text.
std::string text_of(const db::Bytes& b) {
  return std::string(b.begin(), b.end());
}

db::Bytes bytes_of(std::string_view s) {
  return db::Bytes(s.begin(), s.end());
}

passkey::StoredCredential credential(const db::Passkey& p) {
  return passkey::StoredCredential{.id = text_of(p.credential_id),
                                   .public_key = text_of(p.public_key),
                                   .transports = p.transports,
                                   .sign_count = p.sign_count,
                                   .backup_eligible = p.backup_eligible == 1};
}

// A refusal of the relying party as a failed sign-in: the sentinel's text,
// then the relying party's.
Error invalid_wrapping(const Sentinel& s, const Error& cause) {
  // The error is built from the sentinel, so its kind is the sentinel's; cause adds only its text
  // after a colon.
  return Error(s).with_message(std::string(s.message) + ": " + cause.message());
}

// Guards adding, renaming and removing. The confirm calls don't use it, so other kinds of sign-in
// may confirm with a passkey.
Status browser_only(const User& user) {
  if (user.kind != "browser") return fail(kBrowserOnly);
  return ok();
}

}  // namespace

// Cuts to at most n code points without splitting one. With n = 2, "héllo" becomes "hé": cut moves
// to 1 for the h, then to 2 and past the continuation byte to 3.
std::string clip_runes(std::string_view text, size_t n) {
  std::string_view t = trim_unicode_space(text);
  if (count_code_points(t) <= n) return std::string(t);
  size_t cut = 0;
  for (size_t points = 0; cut < t.size() && points < n; ++points) {
    ++cut;
    while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xc0) == 0x80) ++cut;
  }
  // The cut can leave a space at the end: "ab cd" with n = 3 gives "ab ", trimmed to "ab".
  return std::string(trim_unicode_space(t.substr(0, cut)));
}

Passkeys::Passkeys(Service& service, Statements q, Clock& clock, bool off)
    : service_(service),
      q_(q),
      clock_(clock),
      off_(off),
      ceremonies_(clock),
      starts_({.free = 59, .window = std::chrono::minutes(10)}, clock) {}

// The start and finish calls all pass through here, so off_ stops every ceremony. Renaming and
// removing don't, so stored passkeys can still be managed while passkeys are off.
Result<passkey::Site> Passkeys::site(const Context& ctx, std::string_view origin) const {
  if (off_) return fail(kPasskeysOff);
  passkey::Site s = TRY(passkey::site_from_origin(origin));
  if (s.localhost()) {
    // A localhost name reached through a proxy, or from another machine,
    // is some other machine's localhost.
    auto [info, found] = netguard::from(ctx);
    // A request without netguard information counts as not local and is refused as well.
    if (!found || info.proxied || !info.loopback()) return fail(passkey::kNeedHttps);
  }
  return s;
}

// Two brakes apply: the lock from failed sign-ins, then the count of starts for this client. Only
// a start that passes both is counted, so refused ones don't lengthen the wait.
Status Passkeys::start_allowed(const Context& ctx) {
  if (Duration w = service_.sign_in_lock(ctx); w > Duration::zero())
    return fail(throttled_error(w, ""));
  ThrottleKeys k = throttle_keys(ctx, "");
  if (Duration w = starts_.wait(k.client, k.shared); w > Duration::zero())
    return fail(throttled_error(w, kStartsWhat));
  // Nothing has failed here; the limiter's fail() is used to count each start.
  starts_.fail(k.client, k.shared);
  return ok();
}

void Passkeys::failed(const Context& ctx) {
  service_.count_failed_sign_in(ctx);
}

// A failing query is answered with false and not cached, so the next call asks again.
bool Passkeys::site_has_passkeys(const Context& ctx, std::string_view host) {
  std::string h = passkey::host_name(host);
  if (off_ || h.empty()) return false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (auto it = sites_.find(h); it != sites_.end()) return it->second;
    // The generation is noted under the same lock as the cache miss. If it is 7 here and an add
    // raises it to 8 during the query, the answer is returned but not stored.
    gen = sites_gen_;
  }
  auto has = q_.get<db::PasskeyQueries>().site_has_passkeys(ctx, h);
  if (!has) return false;
  std::lock_guard lock(mu_);
  // An add or removal since the read may have changed the answer.
  if (gen == sites_gen_) {
    if (sites_.size() >= kSiteCacheMax) sites_.clear();
    sites_[h] = *has;
  }
  return *has;
}

// Unlike site_has_passkeys, this asks the database each time and passes its errors on.
Result<int64_t> Passkeys::passkeys_here(const Context& ctx, int64_t user_id,
                                        std::string_view host) {
  std::string h = passkey::host_name(host);
  if (off_ || h.empty()) return int64_t{0};
  return q_.get<db::PasskeyQueries>().count_user_passkeys_for_site(ctx, user_id, h);
}

// Collects what the relying party needs to know of a person, and creates the passkey handle on
// first need. start_add lists the passkeys of the whole site id; the confirm calls want only those
// made at the same origin, as sign-in does.
Result<passkey::Account> Passkeys::account(const Context& ctx, int64_t user_id,
                                           const passkey::Site& site, bool same_origin_only) {
  db::User person = TRY(q_.get<db::UserQueries>().get_user(ctx, user_id));
  auto handle = q_.get<db::PasskeyQueries>().get_passkey_handle(ctx, user_id);
  if (!handle && handle.error().is(db::kNoRows)) {
    std::string fresh = TRY(crypto::random_bytes(kHandleBytes));
    // Two first needs at once: the insert keeps the first handle, and both
    // read back the stored one.
    TRY(q_.get<db::PasskeyQueries>().create_passkey_handle(ctx, user_id, bytes_of(fresh)));
    handle = q_.get<db::PasskeyQueries>().get_passkey_handle(ctx, user_id);
  }
  // Catches a first read that failed for another reason than a missing row, and a failed second
  // read.
  if (!handle) return fail(std::move(handle).error());
  std::vector<db::Passkey> rows =
      TRY(q_.get<db::PasskeyQueries>().list_user_passkeys_for_site(ctx, user_id, site.id));
  passkey::Account a{.handle = text_of(*handle), .name = person.name, .credentials = {}};
  for (const db::Passkey& p : rows)
    if (!same_origin_only || p.origin == site.origin) a.credentials.push_back(credential(p));
  return a;
}

// Records a use. The callers hold the grant lock but read row before taking it, so the passkey is
// read again, and one removed meanwhile is refused.
Status Passkeys::use(const Context& ctx, const db::Passkey& row, const passkey::Used& used) {
  auto now = q_.get<db::PasskeyQueries>().get_passkey_by_credential(ctx, row.credential_id);
  if (!now) {
    if (now.error().is(db::kNoRows)) return fail(kInvalidCredentials);
    return fail(std::move(now).error());
  }
  // The stored counter never goes back: with 12 stored and 9 reported it stays 12.
  int64_t count = std::max<int64_t>(now->sign_count, used.sign_count);
  return q_.get<db::PasskeyQueries>().touch_passkey(ctx, count, used.backup_state, now->id);
}

Result<PasskeyOptions> Passkeys::start_sign_in(const Context& ctx, std::string_view origin) {
  passkey::Site s = TRY(site(ctx, origin));
  TRY(start_allowed(ctx));
  passkey::Begun b = TRY(passkey::begin_sign_in(s, clock_.now()));
  // No user is recorded, because who is signing in is known only once the response names a
  // credential.
  std::string token =
      TRY(ceremonies_.put(Ceremony{.kind = CeremonyKind::SignIn, .site = s, .data = b.session}));
  return PasskeyOptions{std::move(token), std::move(b.options)};
}

Result<PasskeySignIn> Passkeys::finish_sign_in(const Context& ctx, std::string_view origin,
                                               std::string_view token, std::string_view response,
                                               const Client& client) {
  passkey::Site s = TRY(site(ctx, origin));
  Ceremony c = TRY(ceremonies_.take(token, CeremonyKind::SignIn, s, nullptr));
  // Asked again, since other attempts may have failed after this ceremony started.
  if (Duration w = service_.sign_in_lock(ctx); w > Duration::zero())
    return fail(throttled_error(w, ""));

  // The lookup can hand the relying party only an account or a refusal. These three carry out what
  // the code below also needs: whether the passkey is unknown here, a database error, and the row
  // found.
  bool unknown = false;
  std::optional<Error> internal;
  std::optional<db::Passkey> row;
  auto lookup = [&](std::string_view id, std::string_view handle) -> Result<passkey::Account> {
    auto p = q_.get<db::PasskeyQueries>().get_passkey_by_credential(ctx, bytes_of(id));
    if (!p) {
      if (p.error().is(db::kNoRows)) {
        unknown = true;
        return fail(kNoPasskeyHere);
      }
      internal = p.error();
      return fail(kInvalidCredentials);
    }
    // A passkey of another site is reported like one that doesn't exist.
    if (p->rp_id != s.id) {
      unknown = true;
      return fail(kNoPasskeyHere);
    }
    // Origins that differ only in port can share an rp id, so the origin is compared on its own.
    if (p->origin != s.origin) return fail(kInvalidCredentials);
    // An owner or handle that is gone is a refusal; a failing read is the
    // server's error.
    auto owner = q_.get<db::UserQueries>().get_user(ctx, p->user_id);
    if (!owner) {
      if (!owner.error().is(db::kNoRows)) internal = owner.error();
      return fail(kInvalidCredentials);
    }
    auto stored = q_.get<db::PasskeyQueries>().get_passkey_handle(ctx, p->user_id);
    if (!stored) {
      if (!stored.error().is(db::kNoRows)) internal = stored.error();
      return fail(kInvalidCredentials);
    }
    // The handle in the response must be the one stored for the credential's owner.
    if (!crypto::constant_time_equal(handle, text_of(*stored))) return fail(kInvalidCredentials);
    // Set only after every check above has passed; the code after verification dereferences row
    // and relies on this.
    row = *p;
    return passkey::Account{
        .handle = text_of(*stored), .name = owner->name, .credentials = {credential(*p)}};
  };
  auto done = passkey::finish_sign_in(s, c.data, response, lookup, clock_.now());
  // A failing database is no wrong passkey: a server error, counted nothing.
  if (internal) return fail(std::move(*internal));
  if (!done) {
    failed(ctx);
    return fail(invalid_wrapping(unknown ? kNoPasskeyHere : kInvalidCredentials, done.error()));
  }

  auto grant_lock = service_.hold_grants();
  // The person may have been deleted while the response was verified, so the owner is read again
  // under the lock.
  auto owner = q_.get<db::UserQueries>().get_user(ctx, row->user_id);
  if (!owner) {
    if (owner.error().is(db::kNoRows)) return fail(kInvalidCredentials);
    return fail(std::move(owner).error());
  }
  // Must come before the session is created: a passkey removed in the meantime fails here and
  // yields no grant.
  TRY(use(ctx, *row, done->used));
  Client browser = client;
  // Overrides whatever kind the caller passed, so a passkey sign-in always satisfies browser_only.
  browser.kind = "browser";
  Grant g = TRY(service_.create_session(ctx, owner->id, browser));
  // A counter that went back doesn't stop the sign-in; counter_back only tells the caller.
  return PasskeySignIn{
      .grant = std::move(g),
      .user = User{.id = owner->id, .name = owner->name, .is_admin = owner->is_admin == 1},
      .passkey_name = row->name,
      .counter_back = done->used.clone_warning};
}

Result<PasskeyOptions> Passkeys::start_add(const Context& ctx, std::string_view origin,
                                           const User& user) {
  passkey::Site s = TRY(site(ctx, origin));
  TRY(browser_only(user));
  if (!service_.confirmed(user)) return fail(kConfirmFirst);
  // An early refusal, placed before start_allowed so that it isn't counted as a start. finish_add
  // checks the limit again, because several adds can be pending at once.
  if (TRY(q_.get<db::PasskeyQueries>().count_user_passkeys(ctx, user.id)) >= kMaxPasskeys)
    return fail(kPasskeyLimit);
  TRY(start_allowed(ctx));
  passkey::Account a = TRY(account(ctx, user.id, s, false));
  passkey::Begun b = TRY(passkey::begin_add(s, a, clock_.now()));
  // The ceremony is tied to the person and to this very sign-in. user_id is also what forget_user
  // goes by when it drops pending ceremonies.
  std::string token = TRY(ceremonies_.put(Ceremony{.kind = CeremonyKind::Add,
                                                   .site = s,
                                                   .user_id = user.id,
                                                   .sign_in_id = user.sign_in_id,
                                                   .data = b.session}));
  return PasskeyOptions{std::move(token), std::move(b.options)};
}

Result<db::Passkey> Passkeys::finish_add(const Context& ctx, std::string_view origin,
                                         std::string_view token, std::string_view name,
                                         const User& user, std::string_view response) {
  passkey::Site s = TRY(site(ctx, origin));
  TRY(browser_only(user));
  Ceremony c = TRY(ceremonies_.take(token, CeremonyKind::Add, s, &user));
  passkey::Created made = TRY(passkey::finish_add(s, c.data, response, clock_.now()));
  // Eight random bytes become 16 hex digits. rename and remove find a passkey by this id together
  // with its owner, not by the credential id.
  std::string public_id = crypto::hex_encode(TRY(crypto::random_bytes(8)));
  std::string clipped = clip_runes(name, kPasskeyNameMax);

  auto grant_lock = service_.hold_grants();
  // The sign-in may have ended, or its confirmation lapsed, since start_add checked them, so both
  // are tested again under the lock.
  User live = TRY(service_.validate_sign_in(ctx, user.sign_in_id));
  if (live.id != user.id || !service_.confirmed_locked(user)) return fail(kConfirmFirst);
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Counting inside the transaction settles two pending adds with one place left: the first
    // takes it and the second is refused.
    if (TRY(tx.count_user_passkeys(ctx, user.id)) >= kMaxPasskeys) return fail(kPasskeyLimit);
    // The search isn't limited to this person, so a credential already stored for anyone is
    // refused.
    auto taken = tx.get_passkey_by_credential(ctx, bytes_of(made.credential_id));
    if (taken) return fail(kPasskeyTaken);
    // Only a missing row means the credential is free; any other error aborts the add.
    if (!taken.error().is(db::kNoRows)) return fail(std::move(taken).error());
    db::CreatePasskeyParams p;
    p.public_id = public_id;
    p.user_id = user.id;
    p.credential_id = bytes_of(made.credential_id);
    p.public_key = bytes_of(made.public_key);
    p.rp_id = s.id;
    p.origin = s.origin;
    p.attestation_type = made.attestation_type;
    p.transports = made.transports;
    if (!made.aaguid.empty()) p.aaguid = bytes_of(made.aaguid);
    p.sign_count = made.sign_count;
    p.backup_eligible = made.backup_eligible;
    p.backup_state = made.backup_state;
    p.user_verified = made.user_verified;
    // An overlong name was clipped rather than refused, unlike in rename, and a blank one gets a
    // default.
    p.name = clipped.empty() ? "Passkey" : clipped;
    return tx.create_passkey(ctx, p);
  }));
  // Only after the transaction. Cleared earlier, the cache could take in a "no passkeys" read
  // before the commit, under the new generation, and keep it.
  clear_site_cache();
  return q_.get<db::PasskeyQueries>().get_user_passkey(ctx, public_id, user.id);
}

Result<PasskeyOptions> Passkeys::start_confirm(const Context& ctx, std::string_view origin,
                                               const User& user) {
  passkey::Site s = TRY(site(ctx, origin));
  // Counted before the passkeys are looked up, so a start by a person without any here counts too.
  TRY(start_allowed(ctx));
  passkey::Account a = TRY(account(ctx, user.id, s, true));
  if (a.credentials.empty()) return fail(kPasskeyNotFound);
  passkey::Begun b = TRY(passkey::begin_confirm(s, a, clock_.now()));
  std::string token = TRY(ceremonies_.put(Ceremony{.kind = CeremonyKind::Confirm,
                                                   .site = s,
                                                   .user_id = user.id,
                                                   .sign_in_id = user.sign_in_id,
                                                   .data = b.session}));
  return PasskeyOptions{std::move(token), std::move(b.options)};
}

// Only chooses between two error texts after a failed confirmation. A response without an id or a
// failing query gives false, which leads to the general refusal.
bool Passkeys::unknown_at(const Context& ctx, const passkey::Site& site,
                          std::string_view response) {
  std::string id = passkey::credential_id_of(response);
  if (id.empty()) return false;
  auto p = q_.get<db::PasskeyQueries>().get_passkey_by_credential(ctx, bytes_of(id));
  if (!p) return p.error().is(db::kNoRows);
  return p->rp_id != site.id;
}

Result<PasskeyConfirmed> Passkeys::finish_confirm(const Context& ctx, std::string_view origin,
                                                  std::string_view token, const User& user,
                                                  std::string_view response) {
  passkey::Site s = TRY(site(ctx, origin));
  Ceremony c = TRY(ceremonies_.take(token, CeremonyKind::Confirm, s, &user));
  // Read afresh instead of kept from the start, so a passkey removed since then is no longer
  // accepted.
  passkey::Account a = TRY(account(ctx, user.id, s, true));
  auto used = passkey::finish_confirm(s, a, c.data, response, clock_.now());
  if (!used) {
    // Passed on unchanged and not counted as a failed sign-in, unlike the other refusals.
    if (used.error().is(passkey::kNotVerified)) return fail(std::move(used).error());
    failed(ctx);
    return fail(invalid_wrapping(
        unknown_at(ctx, s, response) ? kNoPasskeyHere : kInvalidCredentials, used.error()));
  }
  // The account holds no names or row ids, so the rows are read once more to find the one that was
  // used.
  std::vector<db::Passkey> rows =
      TRY(q_.get<db::PasskeyQueries>().list_user_passkeys_for_site(ctx, user.id, s.id));
  auto row = std::find_if(rows.begin(), rows.end(), [&](const db::Passkey& p) {
    return text_of(p.credential_id) == used->credential_id;
  });
  if (row == rows.end()) return fail(kInvalidCredentials);

  auto grant_lock = service_.hold_grants();
  User live = TRY(service_.validate_sign_in(ctx, user.sign_in_id));
  if (live.id != user.id) return fail(kNotSignedIn);
  // use comes before the confirmation is recorded, so a removed passkey confirms nothing. A
  // removal that waits for the lock then forgets the confirmation made here.
  TRY(use(ctx, *row, *used));
  service_.record_passkey_confirmation_locked(user);
  return PasskeyConfirmed{.passkey_name = row->name, .counter_back = used->clone_warning};
}

Result<db::Passkey> Passkeys::rename(const Context& ctx, std::string_view public_id,
                                     std::string_view name, const User& user) {
  TRY(browser_only(user));
  std::string_view clean = trim_unicode_space(name);
  size_t points = count_code_points(clean);
  // Length is counted in code points after trimming. The message spells the limit out, so it has
  // to follow any change of kPasskeyNameMax.
  if (points == 0 || points > kPasskeyNameMax)
    return fail(Error::invalid("a passkey's name is 1 to 64 characters"));
  // The update also matches the owner, so another person's passkey changes no row and is reported
  // as not found.
  if (TRY(q_.get<db::PasskeyQueries>().rename_passkey(ctx, clean, public_id, user.id)) == 0)
    return fail(kPasskeyNotFound);
  return q_.get<db::PasskeyQueries>().get_user_passkey(ctx, public_id, user.id);
}

Result<db::Passkey> Passkeys::remove(const Context& ctx, std::string_view public_id,
                                     const User& user) {
  TRY(browser_only(user));
  auto grant_lock = service_.hold_grants();
  // Read before the deletion, because the caller gets the removed passkey back.
  auto row = q_.get<db::PasskeyQueries>().get_user_passkey(ctx, public_id, user.id);
  if (!row) {
    if (row.error().is(db::kNoRows)) return fail(kPasskeyNotFound);
    return fail(std::move(row).error());
  }
  TRY(q_.get<db::PasskeyQueries>().delete_passkey(ctx, public_id, user.id));
  clear_site_cache();
  // Confirmations and pending ceremonies of the person may rest on the removed passkey, so all of
  // them are dropped while the lock is still held.
  service_.forget_confirmations_locked(user.id);
  forget_user(user.id);
  return row;
}

// Takes no signed-in user and checks no kind of sign-in, so the caller must decide who may do
// this. If nothing was removed, confirmations and ceremonies stay as they are.
Result<int64_t> Passkeys::remove_all(const Context& ctx, int64_t user_id) {
  auto grant_lock = service_.hold_grants();
  int64_t removed = TRY(q_.get<db::PasskeyQueries>().delete_user_passkeys(ctx, user_id));
  if (removed > 0) {
    clear_site_cache();
    service_.forget_confirmations_locked(user_id);
    forget_user(user_id);
  }
  return removed;
}

// Sign-in ceremonies are stored without a user, so this reaches only pending adds and
// confirmations.
void Passkeys::forget_user(int64_t user_id) {
  ceremonies_.forget_user(user_id);
}

// Emptying the map isn't enough: a query already under way could put its old answer back. Raising
// the generation under the same lock makes site_has_passkeys discard it.
void Passkeys::clear_site_cache() {
  std::lock_guard lock(mu_);
  sites_.clear();
  ++sites_gen_;
}

}  // namespace vc::auth

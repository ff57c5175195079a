/*
 * Pairs a new device with an account. start hands out a short code and a long secret; a signed-in
 * person looks the code up with pending and accepts it with approve; claim then trades the secret
 * for a session. Both maps point at the same Entry and are guarded by mu_. The service's grant
 * lock comes before mu_, so sign-outs that fall due while mu_ is held are queued in ending_ and
 * carried out by end_approvers once it is released.
 */
#include "auth/pairings.h"

#include "auth/request_credentials.h"
#include "auth/throttle_keys.h"
#include "auth/throttled.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "netguard/guard.h"

namespace vc::auth {
namespace {

const ContextKey<bool> kOtherSiteKey;
constexpr std::string_view kStartsWhat = "pairing attempts from this address";
constexpr std::string_view kGuessesWhat = "wrong pairing codes";

// The low five bits of each of six random bytes pick a letter: byte 200 gives 200 & 31 = 8, the
// ninth in the alphabet.
Result<std::string> draw_code() {
  std::string bytes = TRY(crypto::random_bytes(6));
  std::string code;
  // 256 is a multiple of 32: each letter is equally likely.
  for (char b : bytes) code += kPairAlphabet[static_cast<uint8_t>(b) & 31];
  return code;
}

}  // namespace

// Accepts a code as people type it: "ab-c d2" becomes "ABCD2". Other characters stay in and simply
// match no code.
std::string normalize_pair_code(std::string_view code) {
  std::string out;
  for (char c : to_upper_ascii(code))
    if (c != ' ' && c != '-') out += c;
  return out;
}

std::string pair_guess_key(std::string_view name) {
  return "pair:" + std::string(name);
}

Context from_other_site(const Context& ctx) {
  return ctx.with_value(kOtherSiteKey, std::make_shared<const bool>(true));
}

bool is_from_other_site(const Context& ctx) {
  const bool* v = ctx.value(kOtherSiteKey);
  return v && *v;
}

// Needs mu_. Starts are kept as a sliding window as long as a pairing's lifetime, and keys with no
// recent start are dropped so starts_ does not keep growing.
void PairingDesk::prune_locked(Time now) {
  std::vector<std::string> gone;
  for (const auto& [code, e] : by_code_)
    if (!(now < e->pairing.expires_at)) gone.push_back(code);
  for (const std::string& code : gone) {
    const auto& e = by_code_.at(code);
    // An approved pairing that expires unclaimed still signs its approver out if that was asked;
    // the id is queued because ending it needs the grant lock.
    if (e->end_approver) ending_.push_back(e->approver);
    remove_locked(code);
  }
  for (auto it = starts_.begin(); it != starts_.end();) {
    auto& times = it->second;
    while (!times.empty() && !(now.since(times.front()) < kPairingLifetime)) times.pop_front();
    it = times.empty() ? starts_.erase(it) : std::next(it);
  }
}

void PairingDesk::remove_locked(const std::string& code) {
  auto it = by_code_.find(code);
  if (it == by_code_.end()) return;
  // This index goes first, because its key is read through the entry that the next erase removes
  // from by_code_.
  by_secret_.erase(it->second->secret_hash);
  by_code_.erase(it);
}

void PairingDesk::end_approvers(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    // Swapping the whole list out means two callers at once cannot work on the same ids.
    ids.swap(ending_);
  }
  if (ids.empty()) return;
  Context lasting = ctx.detach();
  std::vector<std::string> still;
  {
    auto grants = service_.hold_grants();
    for (std::string& id : ids)
      if (!service_.end_sign_in_locked(lasting, id)) still.push_back(std::move(id));
  }
  if (still.empty()) return;
  // Sign-ins that could not be ended go back in the queue for the next call to retry.
  std::lock_guard lock(mu_);
  ending_.insert(ending_.end(), std::make_move_iterator(still.begin()),
                 std::make_move_iterator(still.end()));
}

Result<PairingStart> PairingDesk::start(const Context& ctx, Client client) {
  client.kind = "device";
  ThrottleKeys k = throttle_keys(ctx, "");
  std::string own = k.client, shared = k.shared;
  const bool other_site = is_from_other_site(ctx);
  // The prefix gives starts from another site their own counters, so they cannot use up the
  // allowance of the same address's direct starts.
  if (other_site) {
    if (!own.empty()) own = "page " + own;
    if (!shared.empty()) shared = "page " + shared;
  }
  const size_t capacity =
      netguard::from(ctx).first.home && !other_site ? kCapacityHome : kCapacityAway;
  // Inside the lambda an early return releases mu_ but still leads to end_approvers below; pending
  // and approve use the same shape.
  Result<PairingStart> out = [&]() -> Result<PairingStart> {
    Time now = clock_.now();
    std::lock_guard lock(mu_);
    prune_locked(now);
    // Both keys are checked before either is charged, so a refused start is not counted.
    for (auto [key, limit] : {std::pair{&own, kClientStarts}, std::pair{&shared, kSharedStarts}}) {
      if (key->empty()) continue;
      auto it = starts_.find(*key);
      if (it == starts_.end() || it->second.size() < limit) continue;
      // The oldest of the last limit starts decides the wait. With limit 3 and starts at 10, 20
      // and 30 s, index 3 - 3 = 0 picks the one at 10 s, and a place opens when it leaves the
      // window.
      Time oldest = it->second[it->second.size() - limit];
      return fail(throttled_error(kPairingLifetime - now.since(oldest), kStartsWhat));
    }
    if (by_code_.size() >= capacity) return fail(kPairingFull);
    std::string code;
    // Drawn again while the code is taken, since storing under it would overwrite another device's
    // pairing.
    do code = TRY(draw_code());
    while (by_code_.contains(code));
    std::string secret = crypto::hex_encode(TRY(crypto::random_bytes(32)));
    auto e = std::make_shared<Entry>();
    e->pairing = Pairing{.code = code,
                         .client = std::move(client),
                         .ip = netguard::client_ip(ctx),
                         .expires_at = Time::from_unix(now.add(kPairingLifetime).unix()),
                         .approved = false};
    // Only the hash is kept; claim hashes the secret it is given and looks that up.
    e->secret_hash = crypto::sha256_hex(secret);
    by_code_[code] = e;
    by_secret_[e->secret_hash] = e;
    for (const std::string* key : {&own, &shared})
      if (!key->empty()) starts_[*key].push_back(now);
    return PairingStart{code, std::move(secret), e->pairing.expires_at};
  }();
  end_approvers(ctx);
  return out;
}

Result<User> PairingDesk::signed_in(const Context& ctx) {
  auto u = service_.validate_session(ctx, session_token_from(ctx));
  if (!u) {
    if (u.error().is(kNotSignedIn)) return fail(kNotSignedIn);
    return fail(std::move(u).error());
  }
  return u;
}

// An unknown code counts as a wrong guess against the person's name. A hit does not clear that
// count; approve does.
Result<Pairing> PairingDesk::pending(const Context& ctx, std::string_view code) {
  User user = TRY(signed_in(ctx));
  std::string key = pair_guess_key(user.name);
  if (Duration w = service_.guess_wait(key); w > Duration::zero())
    return fail(throttled_error(w, kGuessesWhat));
  Result<Pairing> out = [&]() -> Result<Pairing> {
    std::lock_guard lock(mu_);
    prune_locked(clock_.now());
    auto it = by_code_.find(normalize_pair_code(code));
    if (it == by_code_.end()) {
      service_.guess_failed(key);
      return fail(kPairingGone);
    }
    return it->second->pairing;
  }();
  end_approvers(ctx);
  return out;
}

Result<Pairing> PairingDesk::approve(const Context& ctx, std::string_view code, bool end_approver) {
  User user = TRY(signed_in(ctx));
  if (end_approver && user.kind != "browser") return fail(kSignOutBrowserOnly);
  std::string key = pair_guess_key(user.name);
  if (Duration w = service_.guess_wait(key); w > Duration::zero())
    return fail(throttled_error(w, kGuessesWhat));
  Result<Pairing> out = [&]() -> Result<Pairing> {
    std::lock_guard lock(mu_);
    prune_locked(clock_.now());
    auto it = by_code_.find(normalize_pair_code(code));
    if (it == by_code_.end()) {
      service_.guess_failed(key);
      return fail(kPairingGone);
    }
    Entry& e = *it->second;
    // A second approval is refused without touching the guess count, and the first approver stays
    // on record.
    if (e.pairing.approved) return fail(kPairingApproved);
    service_.guess_succeeded(key);
    e.pairing.approved = true;
    e.user_id = user.id;
    e.approver = user.sign_in_id;
    e.end_approver = end_approver;
    return e.pairing;
  }();
  end_approvers(ctx);
  return out;
}

Result<PairingClaim> PairingDesk::claim(const Context& ctx, std::string_view secret) {
  // Held to the end, so checking the approver, creating the session and ending the approver's
  // sign-in happen under one grant lock, taken before mu_.
  auto grants = service_.hold_grants();
  std::string hash = crypto::sha256_hex(secret);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mu_);
    prune_locked(clock_.now());
    auto it = by_secret_.find(hash);
    if (it == by_secret_.end()) return fail(kPairingGone);
    // The entry stays in place, so a device can keep asking until someone approves.
    if (!it->second->pairing.approved) return PairingClaim{};
    // The shared pointer keeps the entry alive after mu_ is released, even if it is removed from
    // the maps.
    e = it->second;
  }
  auto approver = service_.validate_sign_in(ctx, e->approver);
  // Errors other than not being signed in return before the pairing is removed, so the device can
  // claim again.
  if (!approver && !approver.error().is(kNotSignedIn)) return fail(std::move(approver).error());
  {
    std::lock_guard lock(mu_);
    // mu_ was free during validation, so the entry is looked up again and compared; the caller
    // that removes it is the one that goes on.
    if (auto it = by_secret_.find(hash); it != by_secret_.end() && it->second == e)
      remove_locked(e->pairing.code);
    else
      return fail(kPairingGone);  // forgotten meanwhile
  }
  // The pairing is spent by now, so a lapsed approver or a failed session creation means starting
  // over.
  if (!approver || approver->id != e->user_id) return fail(kPairingGone);
  PairingClaim out;
  out.approved = true;
  out.grant = TRY(service_.create_session(ctx, e->user_id, e->pairing.client));
  out.approver = std::move(*approver);
  // Done after the session exists, so a failure to create it leaves the approver signed in.
  if (e->end_approver)
    out.approver_signed_out = service_.end_sign_in_locked(ctx, e->approver).has_value();
  return out;
}

size_t PairingDesk::size() {
  std::lock_guard lock(mu_);
  return by_code_.size();
}

void PairingDesk::drop_approved_by(int64_t user_id) {
  std::lock_guard lock(mu_);
  std::vector<std::string> gone;
  for (const auto& [code, e] : by_code_)
    if (e->pairing.approved && e->user_id == user_id) gone.push_back(code);
  for (const std::string& code : gone) remove_locked(code);
}

// Hands the queue to the caller, who now has to end these sign-ins; it can include ids that
// end_approvers put back.
std::vector<std::string> PairingDesk::take_expired() {
  std::lock_guard lock(mu_);
  prune_locked(clock_.now());
  std::vector<std::string> out;
  out.swap(ending_);
  return out;
}

}  // namespace vc::auth

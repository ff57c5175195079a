/*
 * Keeps pending ceremonies in a token map, with a sign-in index and one store-ordered map per
 * class beside it. put sweeps, replaces and evicts before it inserts, all under one lock. take
 * pulls a ceremony out first and judges it afterwards. Functions ending in _locked expect mu_ to
 * be held already.
 */
#include "auth/ceremonies.h"

#include "auth/service.h"
#include "crypto/crypto.h"

namespace vc::auth {

Result<std::string> CeremonyStore::put(Ceremony c) {
  // Drawn before the lock is taken, so a failed random read returns with the store untouched.
  std::string token = crypto::hex_encode(TRY(crypto::random_bytes(32)));
  Time now = clock_.now();
  std::lock_guard lock(mu_);
  sweep_locked(now);
  const bool tied = !c.sign_in_id.empty();
  if (tied) {
    auto it = by_sign_in_.find(SignInKind{c.sign_in_id, c.kind});
    if (it != by_sign_in_.end()) remove_locked(std::string(it->second));
  }
  auto& order = tied ? tied_ : anonymous_;
  // Replacement comes first: with 2000 tied ceremonies, a sign-in replacing its own pending one
  // brings the class to 1999, and nobody else's is evicted.
  if (order.size() >= kPerClass) remove_locked(std::string(order.begin()->second));
  c.seq = ++seq_;
  c.expires = now.add(kLifetime);
  order.emplace(c.seq, token);
  if (tied) by_sign_in_[SignInKind{c.sign_in_id, c.kind}] = token;
  pending_.emplace(token, std::move(c));
  return token;
}

Result<Ceremony> CeremonyStore::take(std::string_view token, CeremonyKind kind,
                                     const passkey::Site& site, const User* person) {
  std::optional<Ceremony> c;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::string(token));
    if (it == pending_.end()) return fail(kCeremonyGone);
    c = std::move(it->second);
    remove_locked(std::string(token));
  }
  bool matches = clock_.now() < c->expires && c->kind == kind && c->site == site;
  // Without a person only user_id 0 passes, so a ceremony begun by someone signed in cannot be
  // finished anonymously.
  if (person)
    matches = matches && c->user_id == person->id && c->sign_in_id == person->sign_in_id;
  else
    matches = matches && c->user_id == 0;
  if (!matches) return fail(kCeremonyGone);
  return std::move(*c);
}

void CeremonyStore::forget_user(int64_t user_id) {
  std::lock_guard lock(mu_);
  // Tokens are collected first because remove_locked erases from pending_, which would invalidate
  // the loop's iterator.
  std::vector<std::string> gone;
  for (const auto& [token, c] : pending_)
    if (c.user_id == user_id) gone.push_back(token);
  for (const std::string& t : gone) remove_locked(t);
}

size_t CeremonyStore::size() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void CeremonyStore::remove_locked(const std::string& token) {
  auto it = pending_.find(token);
  if (it == pending_.end()) return;
  const Ceremony& c = it->second;
  if (!c.sign_in_id.empty()) {
    auto b = by_sign_in_.find(SignInKind{c.sign_in_id, c.kind});
    if (b != by_sign_in_.end() && b->second == token) by_sign_in_.erase(b);
    tied_.erase(c.seq);
  } else {
    anonymous_.erase(c.seq);
  }
  pending_.erase(it);
}

void CeremonyStore::sweep_locked(Time now) {
  for (auto* order : {&tied_, &anonymous_}) {
    while (!order->empty()) {
      auto it = pending_.find(order->begin()->second);
      // A ceremony expiring exactly now is swept, matching take, which needs now to be strictly
      // earlier.
      if (it == pending_.end() || now < it->second.expires) break;
      remove_locked(std::string(order->begin()->second));
    }
  }
}

}  // namespace vc::auth

/*
 * Counts failures per cleaned key and turns them into a lock-out time that wait reads back. fail
 * does not look at the lock-out itself, so failures reported during one still count and can
 * lengthen it when doubling. ClientLimit feeds two such limiters from one event.
 */
#include "auth/limiter.h"

#include <algorithm>

#include "base/text.h"

namespace vc::auth {
namespace {

// Keys compare trimmed and lower-cased, whoever made them.
std::string clean_key(std::string_view key) {
  return to_lower_ascii(trim(key));
}

constexpr Duration kDoublingFresh = std::chrono::hours(1);
constexpr int kMaxDoublings = 10;

}  // namespace

// A window ages from the first failure and ends at exactly its length; a doubling run ages from
// the last and is still fresh at exactly one hour.
bool Limiter::stale(const Attempt& a, Time now) const {
  if (policy_.window > Duration::zero()) return now.since(a.first) >= policy_.window;
  return now.since(a.last) > kDoublingFresh;
}

Duration Limiter::wait(std::string_view key) {
  std::string k = clean_key(key);
  std::lock_guard lock(mu_);
  auto it = by_key_.find(k);
  if (it == by_key_.end()) return Duration::zero();
  Time now = clock_.now();
  if (it->second.locked_until <= now) return Duration::zero();
  return it->second.locked_until.since(now);
}

void Limiter::fail(std::string_view key) {
  std::string k = clean_key(key);
  std::lock_guard lock(mu_);
  Time now = clock_.now();
  auto it = by_key_.find(k);
  if (it == by_key_.end()) {
    // Pruning before the insert leaves room for the new key, so the map does not pass kMaxKeys.
    if (by_key_.size() >= kMaxKeys) prune(now);
    it = by_key_.emplace(std::move(k), Attempt{.first = now}).first;
  } else if (stale(it->second, now)) {
    it->second = Attempt{.first = now};
  }
  Attempt& a = it->second;
  ++a.failures;
  a.last = now;
  a.seq = ++seq_;
  int over = a.failures - policy_.free;
  if (over <= 0) return;
  if (policy_.window > Duration::zero()) {
    a.locked_until = a.first.add(policy_.window);
    return;
  }
  Duration lock_out = policy_.max;
  // With base 30 s and max 15 min, the fifth failure over gives 30 s × 16 = 8 min; the sixth would
  // give 16 min, so max stands. Beyond ten, max applies outright, which also keeps the shift
  // small.
  if (over <= kMaxDoublings) {
    Duration doubled = policy_.base * (int64_t{1} << (over - 1));
    if (doubled < policy_.max) lock_out = doubled;
  }
  a.locked_until = now.add(lock_out);
}

void Limiter::succeed(std::string_view key) {
  std::string k = clean_key(key);
  std::lock_guard lock(mu_);
  by_key_.erase(k);
}

size_t Limiter::size() const {
  std::lock_guard lock(mu_);
  return by_key_.size();
}

void Limiter::prune(Time now) {
  auto oldest = by_key_.end();
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    if (stale(it->second, now)) {
      it = by_key_.erase(it);
      continue;
    }
    // seq settles ties between failures at the same instant, which the map's own order could not.
    if (oldest == by_key_.end() || it->second.last < oldest->second.last ||
        (it->second.last == oldest->second.last && it->second.seq < oldest->second.seq))
      oldest = it;
    ++it;
  }
  if (by_key_.size() >= kMaxKeys && oldest != by_key_.end()) by_key_.erase(oldest);
}

// With free 20 the shared limiter allows 5 × 20 + 4 = 104 failures, and the 105th locks.
ClientLimit::ClientLimit(Policy policy, Clock& clock)
    : own_(policy, clock),
      shared_(Policy{5 * policy.free + 4, policy.base, policy.max, policy.window}, clock) {}

Duration ClientLimit::wait(std::string_view client_key, std::string_view shared_key) {
  Duration w = Duration::zero();
  // An empty key is skipped; otherwise all callers without one would share a single record.
  if (!client_key.empty()) w = std::max(w, own_.wait(client_key));
  if (!shared_key.empty()) w = std::max(w, shared_.wait(shared_key));
  return w;
}

void ClientLimit::fail(std::string_view client_key, std::string_view shared_key) {
  if (!client_key.empty()) own_.fail(client_key);
  if (!shared_key.empty()) shared_.fail(shared_key);
}

}  // namespace vc::auth

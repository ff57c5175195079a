/*
 * Keeps the registry of running transfers, one entry for each record, behind a single mutex.
 * Reports add bytes to a ring of one-second slots, and listing turns those into a bit rate. There
 * is no timer: idle entries are dropped when add or list is called.
 */
#include "offline/transfers.h"

#include <algorithm>

namespace vc::offline {

// Old slots keep their contents until reused, so each stamp is checked for age. 1,000,000 bytes
// sent ten seconds ago in a new transfer give 8,000,000 / 10 = 800,000.
int64_t Transfers::Entry::bandwidth(Time at) const {
  const int64_t s = at.unix();
  int64_t sum = 0;
  for (int i = 0; i < kBandwidthSlots; ++i) {
    const int64_t age = s - stamps[i];
    if (age >= 0 && age < kBandwidthSlots) sum += buckets[i];
  }
  const int64_t elapsed = std::clamp<int64_t>(s - t.started_at.unix(), 1, kBandwidthSlots);
  return sum * 8 / elapsed;
}

// The caller must hold mu_.
void Transfers::purge_locked(Time now) {
  std::erase_if(
      m_, [&](const auto& kv) { return now.since(kv.second.t.last_seen_at) > kTransferIdle; });
}

void Transfers::add(int64_t n, double progress, const Info& info) {
  std::lock_guard lock(mu_);
  const Time now = clock_.now();
  purge_locked(now);
  auto [it, made] = m_.try_emplace(info.record);
  Entry& e = it->second;
  if (made) e.t.started_at = now;
  e.t.info = info;
  e.t.last_seen_at = now;
  e.t.bytes_sent += n;
  if (progress >= 0) e.t.progress = std::max(e.t.progress, std::min(progress, 1.0));
  const int64_t s = now.unix();
  // The second modulo keeps the index in range for negative seconds too: -1 becomes 29.
  const auto i = static_cast<size_t>(((s % kBandwidthSlots) + kBandwidthSlots) % kBandwidthSlots);
  if (e.stamps[i] != s) {
    e.stamps[i] = s;
    e.buckets[i] = 0;
  }
  e.buckets[i] += n;
}

void Transfers::forget(const std::string& record) {
  std::lock_guard lock(mu_);
  m_.erase(record);
}

std::vector<Transfer> Transfers::list(int64_t user_id) {
  std::vector<Transfer> out;
  {
    std::lock_guard lock(mu_);
    const Time now = clock_.now();
    purge_locked(now);
    for (const auto& [_, e] : m_) {
      if (user_id != 0 && e.t.info.user_id != user_id) continue;
      Transfer t = e.t;
      t.bandwidth = e.bandwidth(now);
      out.push_back(std::move(t));
    }
  }
  // The map has no order, and the copies can be sorted after the lock is released.
  std::sort(out.begin(), out.end(),
            [](const Transfer& a, const Transfer& b) { return a.started_at < b.started_at; });
  return out;
}

}  // namespace vc::offline

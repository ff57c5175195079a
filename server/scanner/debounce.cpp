/*
 * Keeps one open burst per library and moves its deadline with each notice; the caller passes in
 * the time, asks next_due() when to wake and collects with take_due().
 */
#include "scanner/debounce.h"

namespace vc::scanner {

void Debouncer::add(int64_t library_id, std::string path, SteadyTime now) {
  auto it = pending_.find(library_id);
  if (it == pending_.end()) {
    it = pending_.emplace(library_id, Burst{{}, now, now + wait_}).first;
  } else {
    // With a 10 s wait, a notice 55 s after the first leaves 5 s to the 60 s limit; past it, zero
    // makes the burst due at once.
    const Duration left = std::max<Duration>(it->second.first + max_wait_ - now, Duration::zero());
    it->second.due = now + std::min(wait_, left);
  }
  it->second.paths.insert(std::move(path));
}

std::optional<Debouncer::SteadyTime> Debouncer::next_due() const {
  std::optional<SteadyTime> next;
  for (const auto& [id, b] : pending_)
    if (!next || b.due < *next) next = b.due;
  return next;
}

std::vector<std::pair<int64_t, std::vector<std::string>>> Debouncer::take_due(SteadyTime now) {
  std::vector<std::pair<int64_t, std::vector<std::string>>> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due <= now) {
      out.emplace_back(it->first,
                       std::vector<std::string>(it->second.paths.begin(), it->second.paths.end()));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace vc::scanner

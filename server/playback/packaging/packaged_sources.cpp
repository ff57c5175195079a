/*
 * Hands out one shared reader per file version, with the inits made for it kept alongside. A
 * lookup moves its entry to the front and clears its idle mark, so the size limit cuts from the
 * least recently used end. The list and each source have a mutex of their own, and the list's is
 * not held while a file is opened.
 */
#include "playback/packaging/packaged_sources.h"

#include <algorithm>
#include <vector>

namespace vc::playback {

// The first claim stands for the source's life. Pairs are compared as written, not as ratios:
// after (2002, 24000), a claim of (1001, 12000) is refused.
bool PackagedSource::claim_delay(int64_t w, int64_t t) {
  std::lock_guard l(mu_);
  if (!delay_) delay_ = std::pair{w, t};
  return *delay_ == std::pair{w, t};
}

std::optional<Fmp4Init> PackagedSource::init(const std::string& command) const {
  std::lock_guard l(mu_);
  auto it = inits_.find(command);
  if (it == inits_.end()) return std::nullopt;
  return it->second;
}

void PackagedSource::keep_init(const std::string& command, Fmp4Init init) {
  std::lock_guard l(mu_);
  inits_.insert_or_assign(command, std::move(init));
}

Result<std::shared_ptr<PackagedSource>> PackagedSources::find(const PackagedSourceKey& key,
                                                              const Open& open) {
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.key == key; });
    if (it != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, it);
      it->unheld_since.reset();
      return it->source;
    }
  }
  std::unique_ptr<PkgReader> r = TRY(open());
  auto made = std::make_shared<PackagedSource>(std::shared_ptr<PkgReader>(std::move(r)));
  std::lock_guard l(mu_);
  // The lock was free during the open, so another play may have added this key; without a second
  // look the list could hold it twice.
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    it->unheld_since.reset();
    return it->source;
  }
  // Another version of the file is never asked for again.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.key.path == key.path && (e.key.size != key.size || e.key.mtime_ns != key.mtime_ns);
  });
  entries_.push_front({key, made, std::nullopt});
  while (entries_.size() > keep_) entries_.pop_back();
  return made;
}

size_t PackagedSources::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

// While mu_ is held a count of one can't grow, because new holders get the pointer through find,
// which takes the same lock.
size_t PackagedSources::drop_idle(Time now) {
  std::vector<std::shared_ptr<PackagedSource>> gone;  // freed outside the lock
  std::lock_guard l(mu_);
  std::erase_if(entries_, [&](Entry& e) {
    // Only this list holds it: no play's packager does.
    if (e.source.use_count() > 1) {
      e.unheld_since.reset();
      return false;
    }
    if (!e.unheld_since) e.unheld_since = now;
    // An entry marked at minute 0 stays at minute 9 and goes in a pass at exactly minute 10.
    if (now.since(*e.unheld_since) < kIdle) return false;
    gone.push_back(std::move(e.source));
    return true;
  });
  return gone.size();
}

}  // namespace vc::playback

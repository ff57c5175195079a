/*
 * Keeps opened packaged sources in a list ordered by last use, and per source one claimed delay
 * and the inits by command. A source is opened outside the list's lock, so find() looks its key up
 * twice: before opening and again before inserting.
 */
#include "playback/sessions/packaged_sources.h"

#include <algorithm>

namespace vc::playback {

// The first caller fixes the pair: after (2, 5), a claim of (2, 5) is true and one of (3, 5) is
// false.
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
                           [&](const auto& e) { return e.first == key; });
    if (it != entries_.end()) {
      // splice relinks the entry at the front without copying it; the back is then the least
      // recently used, which the trimming below drops first.
      entries_.splice(entries_.begin(), entries_, it);
      return it->second;
    }
  }
  std::unique_ptr<PkgReader> r = TRY(open());
  auto made = std::make_shared<PackagedSource>(std::shared_ptr<PkgReader>(std::move(r)));
  std::lock_guard l(mu_);
  // Another thread may have added this key during open(); its source wins, so callers share one,
  // and the reader opened here is dropped.
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (it != entries_.end()) {
    entries_.splice(entries_.begin(), entries_, it);
    return it->second;
  }
  // Another version of the file is never asked for again.
  std::erase_if(entries_, [&](const auto& e) {
    return e.first.path == key.path &&
           (e.first.size != key.size || e.first.mtime_ns != key.mtime_ns);
  });
  entries_.emplace_front(key, made);
  while (entries_.size() > keep_) entries_.pop_back();
  return made;
}

size_t PackagedSources::size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace vc::playback

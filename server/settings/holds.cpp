/*
 * Lets threads hold setting names so that overlapping names are never held by two at once. hold()
 * waits, records its names in held_ under mu_ and returns a Hold, whose release or destruction
 * removes them and wakes the waiters to test again.
 */
#include "settings/holds.h"

#include <algorithm>
#include <utility>

namespace vc::settings {

bool overlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  // "auth" overlaps "auth.site" but not "author", since a dot must follow the shorter name.
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '.');
}

KeyHolds::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), names_(std::move(other.names_)) {}

KeyHolds::Hold& KeyHolds::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    // Emptying the other's owner_ keeps its destructor from releasing the names a second time.
    owner_ = std::exchange(other.owner_, nullptr);
    names_ = std::move(other.names_);
  }
  return *this;
}

void KeyHolds::Hold::release() {
  if (owner_ == nullptr) return;
  std::exchange(owner_, nullptr)->release(names_);
  names_.clear();
}

KeyHolds::Hold KeyHolds::hold(std::initializer_list<std::string_view> names) {
  std::vector<std::string> wanted(names.begin(), names.end());
  std::unique_lock lock(mu_);
  freed_.wait(lock, [&] {
    return std::ranges::none_of(held_, [&](const std::string& h) {
      return std::ranges::any_of(wanted, [&](const std::string& w) { return overlaps(h, w); });
    });
  });
  // The lock is held from the successful test to this insert, so no other thread can take an
  // overlapping name in between.
  held_.insert(held_.end(), wanted.begin(), wanted.end());
  return Hold(this, std::move(wanted));
}

void KeyHolds::release(const std::vector<std::string>& names) {
  {
    std::lock_guard lock(mu_);
    for (const auto& n : names) {
      auto it = std::ranges::find(held_, n);
      if (it != held_.end()) held_.erase(it);
    }
  }
  // Waiters want different names, so waking just one could pick a thread that is still blocked.
  freed_.notify_all();
}

}  // namespace vc::settings

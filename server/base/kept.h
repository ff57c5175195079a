// A value read from storage and kept between reads while nothing that could
// change it has been written. Writers call changed() once their write has
// committed; a read that overlapped a change is returned but not kept, so a
// reader that starts after changed() returned always sees the write.
//
//   KeptValue<std::string> name_;
//   auto n = name_.get([&] { return q.get_setting(ctx, "server.name"); });
//   ...after storing a new name: name_.changed();
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace vc {

template <class T>
class KeptValue {
 public:
  // The kept value, else what `read` returns (a Result<T>), kept when it
  // succeeded and no change came while it ran. Failures are never kept.
  template <class Read>
  auto get(Read&& read) -> decltype(read()) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (value_) return *value_;
      seen = changes_;
    }
    auto fresh = std::forward<Read>(read)();
    if (fresh) {
      std::lock_guard lock(mu_);
      if (seen == changes_) value_ = *fresh;
    }
    return fresh;
  }

  // Drops the kept value, and any read under way from being kept.
  void changed() {
    std::lock_guard lock(mu_);
    ++changes_;
    value_.reset();
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;  // guarded by mu_
  uint64_t changes_ = 0;    // guarded by mu_
};

}  // namespace vc

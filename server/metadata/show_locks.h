// One lock per (library, TMDB show), held while a show's rows are created
// or extended, so two files of a new show make its rows once. A lock lives
// only while someone holds or waits for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "metadata/matcher.h"

namespace vc::metadata {

class Matcher::ShowLocks {
 public:
  class Held {
   public:
    Held(ShowLocks& owner, std::pair<int64_t, int64_t> key) : owner_(&owner), key_(key) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->unlock(key_);
    }

   private:
    ShowLocks* owner_;
    std::pair<int64_t, int64_t> key_;
  };

  Held lock(int64_t library_id, int64_t tmdb_id) {
    std::pair key{library_id, tmdb_id};
    std::shared_ptr<Entry> e;
    {
      std::lock_guard lock(mu_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_shared<Entry>();
      ++slot->users;
      e = slot;
    }
    e->mu.lock();
    return Held(*this, key);
  }

 private:
  struct Entry {
    std::mutex mu;
    int users = 0;  // guarded by ShowLocks::mu_
  };

  void unlock(std::pair<int64_t, int64_t> key) {
    std::lock_guard lock(mu_);
    auto it = locks_.find(key);
    it->second->mu.unlock();
    if (--it->second->users == 0) locks_.erase(it);
  }

  std::mutex mu_;
  std::map<std::pair<int64_t, int64_t>, std::shared_ptr<Entry>> locks_;  // guarded by mu_
};

}  // namespace vc::metadata

// Holds on settings while a change reads, checks and stores them and tells
// the services that follow them: two changes of one setting never
// interleave, changes of other settings go on meanwhile.
#pragma once

#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vc::settings {

// Whether two held names cover a common setting: the same key, or one a
// dotted prefix of the other ("auth" covers "auth.turnstile.site_key").
bool overlaps(std::string_view a, std::string_view b);

class KeyHolds {
 public:
  // One change's hold; released when destroyed or by release(). An empty
  // hold (default) holds nothing.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    friend class KeyHolds;
    Hold(KeyHolds* owner, std::vector<std::string> names)
        : owner_(owner), names_(std::move(names)) {}
    KeyHolds* owner_ = nullptr;  // outlives the hold
    std::vector<std::string> names_;
  };

  // Waits until no other hold covers any of the names, then holds them all
  // at once (so holds taken together never deadlock). A change takes every
  // name it needs in one call and never a second hold while it keeps one.
  [[nodiscard]] Hold hold(std::initializer_list<std::string_view> names);

 private:
  void release(const std::vector<std::string>& names);

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::string> held_;  // guarded by mu_
};

}  // namespace vc::settings

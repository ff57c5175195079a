// In-memory failure counters that slow down guessing: per key, a few free
// failures, then lock-outs. Nothing is stored; a restart forgets them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace vc::auth {

// window above zero: failures counted in a fixed window that opens at the
// first one, locked until the window ends once more than `free` fell in it.
// Otherwise lock-outs double from base with each failure beyond `free`, up
// to max, while the key's last failure is under an hour old.
struct Policy {
  int free = 0;
  Duration base{};
  Duration max{};
  Duration window{};
};

class Limiter {
 public:
  // At most this many keys are kept; a new key beyond it first drops the
  // stale ones, then the one whose last failure is oldest.
  static constexpr size_t kMaxKeys = 10'000;

  Limiter(Policy policy, Clock& clock) : policy_(policy), clock_(clock) {}
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Time left until the key's lock-out ends, zero when it is not locked.
  Duration wait(std::string_view key);
  void fail(std::string_view key);
  // Forgets the key.
  void succeed(std::string_view key);
  size_t size() const;

 private:
  struct Attempt {
    int failures = 0;
    Time first;
    Time last;
    Time locked_until;
    uint64_t seq = 0;
  };
  bool stale(const Attempt& a, Time now) const;
  void prune(Time now);  // needs mu_

  const Policy policy_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Attempt> by_key_;  // guarded by mu_
  uint64_t seq_ = 0;                                 // guarded by mu_
};

// A client's own limiter and the one shared by everyone behind the same
// relay (or of unknown address), which allows 5 × free + 4.
class ClientLimit {
 public:
  ClientLimit(Policy policy, Clock& clock);

  // The longer wait of the two, each asked only for a non-empty key.
  Duration wait(std::string_view client_key, std::string_view shared_key);
  // One failure on each limiter whose key is not empty.
  void fail(std::string_view client_key, std::string_view shared_key);

 private:
  Limiter own_;
  Limiter shared_;
};

}  // namespace vc::auth

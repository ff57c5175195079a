// Bounds the Argon2id checks running at once: each takes 64 MiB and most of a
// core, so at most two run in the whole server, and one name-and-client key
// never has two at once (a second try while the first still hashes gains an
// attacker nothing but load).
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::auth {

class PasswordAdmission;

// A held password-check slot; destroying it (or release()) gives it back, so
// every way out of a check releases it exactly once.
class PasswordSlot {
 public:
  PasswordSlot(PasswordSlot&& other) noexcept;
  PasswordSlot& operator=(PasswordSlot&& other) noexcept;
  PasswordSlot(const PasswordSlot&) = delete;
  PasswordSlot& operator=(const PasswordSlot&) = delete;
  ~PasswordSlot();

  void release();

 private:
  friend class PasswordAdmission;
  PasswordSlot(PasswordAdmission* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  PasswordAdmission* owner_;
  std::string key_;
};

class PasswordAdmission {
 public:
  static constexpr int kMaxRunning = 2;

  // A slot, or: the context's own error when it has ended; a throttled error
  // {1 s, "concurrent password checks"} when two checks run, or when key is
  // not empty and a check with that key runs. An empty key (account creation,
  // password changes) is never refused for its key.
  Result<PasswordSlot> admit(const Context& ctx, std::string_view key);

 private:
  friend class PasswordSlot;
  void give_back(const std::string& key);

  std::mutex mu_;
  int active_ = 0;                           // guarded by mu_
  std::set<std::string, std::less<>> keys_;  // guarded by mu_; non-empty keys being checked
};

}  // namespace vc::auth

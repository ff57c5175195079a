// The monthly count of a metered provider's checks against its free
// allowance, kept in one setting as "YYYY-MM N" (UTC months).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::challenge {

// What the bot check needs of the settings store; an empty value deletes.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::string> get(const Context& ctx, std::string_view key,
                                  std::string_view fallback) const = 0;
  virtual Status set(const Context& ctx, std::string_view key, std::string_view value) const = 0;
  // All values in one transaction.
  virtual Status set_many(const Context& ctx,
                          const std::map<std::string, std::string>& values) const = 0;
};

class Meter {
 public:
  static constexpr int64_t kFree = 10000;
  static constexpr std::string_view kKey = "auth.recaptcha.checks";
  static constexpr Duration kFlushEvery = std::chrono::seconds(60);

  // store may be null: nothing is loaded or saved.
  Meter(int64_t free, std::string key, const KeyStore* store, Clock& clock)
      : free_(free), key_(std::move(key)), store_(store), clock_(clock) {}

  int64_t free() const { return free_; }
  // One completed exchange with the provider.
  void add();
  // This month's count (0 for a month not counted yet).
  int64_t count() const;
  // Reads the saved count; an older month is ignored, a malformed value is
  // the error "saved check count \"...\"".
  Status load(const Context& ctx);
  // Saves the count when it changed. The store is written outside mu_; a
  // failed write leaves the count to be saved by a later flush.
  Status flush(const Context& ctx);
  // Flushes every minute until ctx ends (the owner flushes once more at
  // shutdown).
  void run(const Context& ctx);
  bool over_quota() const { return over_.load(); }
  void set_over_quota(bool over) { over_.store(over); }
  // At least 80% of the free allowance is used (never with none).
  bool scarce() const;

 private:
  std::string month_now() const;

  const int64_t free_;
  const std::string key_;
  const KeyStore* store_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::string month_;   // guarded by mu_
  int64_t count_ = 0;   // guarded by mu_
  bool dirty_ = false;  // guarded by mu_
  std::atomic<bool> over_{false};
  std::mutex write_mu_;  // one save at a time
};

// Scarce for a count against an allowance: count × 100 ≥ free × 80.
bool scarce_count(int64_t count, int64_t free);

}  // namespace vc::challenge

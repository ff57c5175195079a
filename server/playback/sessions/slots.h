// The FFmpeg process slots every playback session and live TV share, and
// the conversion count an automatic limit gets from the measured speed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "hwdevice/hwcaps.h"

namespace vc::playback {

class ProcessSlots {
 public:
  static constexpr Duration kAcquireWait = std::chrono::seconds(10);

  ProcessSlots(int64_t max, Duration wait = kAcquireWait) : max_(max), wait_(wait) {}

  // Gives a slot back; runs once however often it is called.
  using Release = std::function<void()>;
  // Takes a slot, waiting up to the wait for one to be given back:
  // kErrTooManySessions when none was, the context's error when it ended
  // (a slot taken meanwhile goes back).
  Result<Release> acquire(const Context& ctx);
  void set_max(int64_t n);
  bool free() const;
  int64_t used() const;
  // Callers waiting for a slot now.
  int64_t waiting() const;

 private:
  void wake_locked();

  mutable std::mutex mu_;
  int64_t used_ = 0;     // guarded by mu_
  int64_t max_;          // guarded by mu_
  int64_t waiting_ = 0;  // guarded by mu_
  DoneSignal freed_;     // guarded by mu_; closed and replaced on every change
  const Duration wait_;
};

// The slot count for a conversion limit: max(limit, 8) × 3.
inline int64_t slot_count(int64_t limit) {
  return std::max<int64_t>(limit, 8) * 3;
}

// The automatic conversion limit from the measured speeds; none without a
// measurement.
std::optional<int64_t> measured_conversions(const hwdevice::Capabilities& caps);

}  // namespace vc::playback

/*
 * Hands out a limited number of slots under one mutex. A caller that finds none free copies the
 * current signal and sleeps on it outside the lock; a release, a new limit or the end of a waiting
 * caller's context closes that signal, and the woken callers compete again. A separate function
 * turns measured speeds into a conversion limit.
 */
#include "playback/sessions/slots.h"

#include <algorithm>

#include "playback/sessions/session.h"

namespace vc::playback {

Result<ProcessSlots::Release> ProcessSlots::acquire(const Context& ctx) {
  auto deadline = std::chrono::steady_clock::now() + wait_;
  // The caller's end wakes the waiters too; a waiter woken for nothing
  // looks again and waits on.
  auto hook = ctx.on_done([this] {
    // This callback takes the mutex itself, so it must be registered while the mutex is not held.
    std::lock_guard lock(mu_);
    wake_locked();
  });
  for (;;) {
    DoneSignal seen;
    std::optional<Release> taken;
    {
      std::lock_guard lock(mu_);
      if (used_ < max_) {
        ++used_;
        // Copies of the returned function share this flag, so the count drops once even if several
        // copies are called.
        auto once = std::make_shared<std::once_flag>();
        taken = [this, once] {
          std::call_once(*once, [this] {
            std::lock_guard l(mu_);
            --used_;
            wake_locked();
          });
        };
      } else {
        // Copied under the same lock as the failed check, so a release right afterwards closes
        // this very signal and is not missed.
        seen = freed_;
        ++waiting_;
      }
    }
    if (taken) {
      if (ctx.done()) {
        (*taken)();
        return fail(*ctx.err());
      }
      return *taken;
    }
    // The deadline is set once before the loop, so losing the race for a freed slot does not
    // extend the wait.
    const bool woken = !ctx.done() && seen.wait_until(deadline);
    {
      std::lock_guard lock(mu_);
      --waiting_;
    }
    if (ctx.done()) return fail(*ctx.err());
    if (!woken) return fail(kErrTooManySessions);
  }
}

void ProcessSlots::wake_locked() {
  freed_.close();
  freed_ = DoneSignal();
}

void ProcessSlots::set_max(int64_t n) {
  std::lock_guard lock(mu_);
  // A limit below the number in use takes no slot back; new callers wait until enough are
  // released.
  max_ = n;
  wake_locked();
}

bool ProcessSlots::free() const {
  std::lock_guard lock(mu_);
  return used_ < max_;
}

int64_t ProcessSlots::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

int64_t ProcessSlots::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// A 4K speed takes precedence over a 1080p one. Fractions are cut before clamping: a 4K speed of
// 20 gives 2.5, so 2, while a software 1080p speed of 30 gives 0, raised to 1.
std::optional<int64_t> measured_conversions(const hwdevice::Capabilities& caps) {
  if (caps.speed4k > 0)
    return std::clamp<int64_t>(static_cast<int64_t>(caps.speed4k * 0.125), 2, 32);
  if (caps.speed1080 > 0 && caps.hwaccel == "software")
    return std::clamp<int64_t>(static_cast<int64_t>(caps.speed1080 / 40), 1, 8);
  if (caps.speed1080 > 0)
    return std::clamp<int64_t>(static_cast<int64_t>(caps.speed1080 * 0.03125), 1, 8);
  return std::nullopt;
}

}  // namespace vc::playback

/*
 * Works out the token count from elapsed time when a call needs it, with no timer. A waiter
 * reserves its token under the lock, which may push the count below zero, then sleeps unlocked, so
 * later callers see the debt and wait longer.
 */
#include "httpx/token_bucket.h"

#include <algorithm>

namespace vc::httpx {

TokenBucket::TokenBucket(double rate, int burst, Clock& clock)
    : rate_(rate), burst_(burst), clock_(clock), tokens_(burst), last_(clock.steady_now()) {}

void TokenBucket::refill(std::chrono::steady_clock::time_point now) {
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
    last_ = now;
  }
}

Status TokenBucket::wait(const Context& ctx) {
  TRY(ctx.check());
  Duration wait{0};
  {
    std::lock_guard lock(mu_);
    refill(clock_.steady_now());
    tokens_ -= 1;
    if (tokens_ < 0) {
      // The debt sets the wait: at -3 tokens and a rate of 2, it is 1.5 s.
      wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / rate_));
      if (auto deadline = ctx.deadline();
          deadline && std::chrono::steady_clock::now() + wait > *deadline) {
        tokens_ += 1;
        return fail(ErrorKind::DeadlineExceeded, "rate: wait would exceed context deadline");
      }
    }
  }
  if (wait > Duration::zero() && !clock_.sleep(ctx, wait)) {
    std::lock_guard lock(mu_);
    // Capped because refills during the sleep may already have filled the bucket.
    tokens_ = std::min(burst_, tokens_ + 1);
    return fail(ctx.err().value_or(Error(kCanceled)));
  }
  return ok();
}

Duration TokenBucket::try_take() {
  std::lock_guard lock(mu_);
  refill(clock_.steady_now());
  if (tokens_ >= 1) {
    tokens_ -= 1;
    return Duration::zero();
  }
  // Waiters' debt counts too: at -1 tokens and a rate of 2, the answer is 1 s.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>((1 - tokens_) / rate_));
}

bool TokenBucket::full() {
  std::lock_guard lock(mu_);
  refill(clock_.steady_now());
  return tokens_ >= burst_;
}

}  // namespace vc::httpx

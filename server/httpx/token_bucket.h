// A token bucket for the requests of an outside client: shared by every
// request of a client (and of the short-lived copies it makes), so the
// service's rate limit holds however many threads call. Waits go through
// the injected clock. A caller that refuses rather than waits (a person's
// allowance) takes with try_take.
#pragma once

#include <chrono>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::httpx {

class TokenBucket {
 public:
  // Fills at rate tokens per second up to burst tokens; starts full.
  TokenBucket(double rate, int burst, Clock& clock = system_clock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token, waiting for it. Fails with the context's error when it
  // ends first, or at once when its deadline would pass before a token is
  // free; a failed wait gives its token back.
  Status wait(const Context& ctx);
  // Takes one token when one is free now, never waiting: zero when taken,
  // else how long until one is free (and nothing is spent).
  Duration try_take();
  // Whether the bucket is full now, as one nobody has used for a while is.
  bool full();

 private:
  void refill(std::chrono::steady_clock::time_point now);  // requires mu_

  const double rate_;
  const double burst_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_;                               // guarded by mu_; below 0 while reserved
  std::chrono::steady_clock::time_point last_;  // guarded by mu_
};

}  // namespace vc::httpx

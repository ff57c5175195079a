/*
 * Runs a unit of work again while it reports busy, sleeping between tries on the clock it is
 * given.
 */
#include "db/retry.h"

#include <algorithm>

#include "db/errors.h"

namespace vc::db {

namespace {
constexpr Duration kFirstWait = std::chrono::milliseconds(50);
constexpr Duration kMaxWait = std::chrono::seconds(1);
}  // namespace

Status retry_busy(const Context& ctx, Duration budget, const std::function<Status()>& fn,
                  Clock& clock) {
  Duration wait = kFirstWait;
  std::optional<std::chrono::steady_clock::time_point> start;
  for (;;) {
    Status st = fn();
    if (st || !is_busy(st.error())) return st;
    const auto now = clock.steady_now();
    if (!start) start = now;
    const Duration remaining = budget - (now - *start);
    if (remaining <= Duration::zero()) return st;
    // The wait is cut to the remaining budget, so fn gets a last try just as the budget runs out.
    // False means the sleep did not complete; ctx's own error is then preferred over the plain
    // kCanceled.
    if (!clock.sleep(ctx, std::min(wait, remaining))) {
      if (auto err = ctx.err()) return std::unexpected(*err);
      return fail(kCanceled);
    }
    wait = std::min(wait * 2, kMaxWait);
  }
}

Status retry_busy(const Context& ctx, Duration budget, const std::function<Status()>& fn) {
  return retry_busy(ctx, budget, fn, system_clock());
}

}  // namespace vc::db

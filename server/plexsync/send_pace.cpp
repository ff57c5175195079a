/*
 * Lets a request under a marked context start only when the last such start is far enough back;
 * unmarked contexts pass without touching last_.
 */
#include "plexsync/send_pace.h"

namespace vc::plexsync {
namespace {

const ContextKey<bool> kSendWorker;

}  // namespace

Context as_send_worker(const Context& ctx) {
  return ctx.with_value(kSendWorker, std::make_shared<const bool>(true));
}

bool is_send_worker(const Context& ctx) {
  const bool* marked = ctx.value(kSendWorker);
  return marked && *marked;
}

Pacer::Pacer(Clock& clock, Duration spacing)
    : clock_(clock), spacing_(spacing > Duration{0} ? spacing : kSpacing) {}

Status Pacer::pace(const Context& ctx) {
  if (!is_send_worker(ctx)) return ok();
  while (true) {
    Duration wait{0};
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.steady_now();
      if (!last_ || now >= *last_ + spacing_) {
        TRY(ctx.check());
        last_ = now;
        return ok();
      }
      // With 200 ms spacing and a start 50 ms ago this is 150 ms. The loop then checks again, as
      // another caller may have started meanwhile.
      wait = *last_ + spacing_ - now;
    }
    if (!clock_.sleep(ctx, wait)) return ctx.check();
  }
}

}  // namespace vc::plexsync

#include "playback/vod/segment_work.h"

#include "playback/sessions/session.h"

namespace vc::playback {

void OneAtATime::Lease::release() {
  if (!st_) return;
  {
    std::lock_guard l(st_->mu);
    st_->held = false;
  }
  // Every waiter looks: one that was woken to leave (its request ended)
  // must not swallow the only wake-up.
  st_->cv.notify_all();
  st_.reset();
}

Result<OneAtATime::Lease> OneAtATime::take(const Context& ctx) {
  auto st = st_;
  auto poke = [st] {
    std::lock_guard l(st->mu);
    st->cv.notify_all();
  };
  Context::Callback on_request = ctx.on_done(poke);
  Context::Callback on_scope = scope_.on_done(poke);
  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return !st->held || ctx.done() || scope_.done(); });
    if (!scope_.done() && !ctx.done()) {
      st->held = true;
      return Lease(st);
    }
  }
  if (scope_.done()) return fail(kErrSessionStopped);
  return fail(*ctx.err());
}

}  // namespace vc::playback

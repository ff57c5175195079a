/*
 * Holds background work until nothing speaks against it, and interrupts it when something does.
 * run calls wait, starts work on its own thread under a child context, then asks blocked again
 * every run_check until work returns, the caller's context ends or a reason turns up. The result
 * crosses threads under one mutex and condition variable, and work has always returned before run
 * leaves or starts it again.
 */
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/worker.h"
#include "bgwork/bgwork.h"
#include "platform/disk_space.h"

namespace vc::bgwork {

namespace {

Error context_error(const Context& ctx) {
  return ctx.err().value_or(Error(kCanceled));
}

}  // namespace

Status sleep(const Context& ctx, Duration d) {
  if (ctx.wait_for(d)) return fail(context_error(ctx));
  return ok();
}

Result<uint64_t> free_bytes(const std::string& folder) {
  auto s = TRY(platform::disk_space(folder));
  return s.available;
}

Result<uint64_t> total_bytes(const std::string& folder) {
  auto s = TRY(platform::disk_space(folder));
  return s.total;
}

Result<Gate::Verdict> Gate::blocked() const {
  if (check) TRY(check());
  if (busy && busy()) return Verdict{kPlaying, 0};
  // Space is measured only when nothing is playing and both settings are present. Exactly min_free
  // passes: 100 against 100 is clear, 99 is low.
  if (!dir.empty() && min_free > 0) {
    uint64_t free_now = free ? TRY(free(dir)) : TRY(free_bytes(dir));
    if (free_now < min_free) return Verdict{kLowDisk, free_now};
  }
  return Verdict{};
}

Status Gate::wait(const Context& ctx) const {
  Clock& clk = clock ? *clock : system_clock();
  const Duration every = poll > Duration::zero() ? poll : std::chrono::seconds(1);
  for (;;) {
    TRY(ctx.check());
    Verdict v = TRY(blocked());
    if (pause) pause(v.reason, v.free_bytes);
    if (v.reason.empty()) return ok();
    if (!clk.sleep(ctx, every)) return fail(context_error(ctx));
  }
}

Status Gate::run(const Context& ctx, const std::function<Status(const Context&)>& work) const {
  for (;;) {
    TRY(wait(ctx));

    std::mutex mu;
    std::condition_variable cv;
    std::optional<Status> result;  // guarded by mu
    CancelSource work_cs(ctx);
    TaskSet runner;  // joined below, whichever way the run ends
    runner.spawn([&] {
      Status r = work(work_cs.context());
      {
        std::lock_guard lock(mu);
        result = std::move(r);
      }
      cv.notify_all();
    });
    // Taking mu keeps this notice from falling between the waiter's test and its sleep, where it
    // would be lost and run would sleep on for up to run_check.
    auto wake = ctx.on_done([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    // Cancelling only asks work to stop; run stays here until work returns, so work must heed its
    // context.
    auto await_work = [&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return result.has_value(); });
    };

    Status outcome;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, run_check, [&] { return result.has_value() || ctx.done(); });
        // Work's context is a child of the caller's, so work may return
        // first when the caller's ends; the caller's end still decides.
        if (result && !ctx.done()) {
          outcome = std::move(*result);
          break;
        }
      }
      if (ctx.done()) {
        Error cause = context_error(ctx);
        work_cs.cancel(cause);
        await_work();
        outcome = fail(cause);
        break;
      }
      auto v = blocked();
      if (!v || !v->reason.empty()) {
        // A failing check ends the run too, after one more pass: Wait then
        // returns the failure.
        work_cs.cancel(Error(kErrForegroundWork));
        await_work();
        outcome = fail(kErrForegroundWork);
        break;
      }
    }
    wake.reset();
    runner.join();
    // Work that returns the foreground error itself is restarted just like work the gate
    // interrupted; any other outcome is final.
    if (!outcome && outcome.error().is(kErrForegroundWork)) continue;
    return outcome;
  }
}

}  // namespace vc::bgwork

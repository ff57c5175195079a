#include "cmd/server/shutdown.h"

#include <string>

namespace vc::cmd {

std::string_view waited_name(Waited w) {
  static constexpr std::string_view kNames[kWaitedCount] = {
      "Plex sync",
      "live TV listings",
      "live sessions",
      "playback sessions",
      "seek thumbnails",
      "recordings",
      "ad detection",
      "the list refresh",
      "the review score fetch",
      "new-episode notifications",
  };
  return kNames[static_cast<size_t>(w)];
}

Status run_shutdown(ShutdownPlan& plan, const log::Logger& log) {
  log.info("shutting down");
  if (plan.cancel_requests) plan.cancel_requests();
  const SteadyTime deadline = std::chrono::steady_clock::now() + plan.budget;
  Status result = plan.http_shutdown ? plan.http_shutdown(deadline) : ok();

  if (plan.meter) plan.meter->wait();
  if (plan.flush_meter) {
    if (auto st = plan.flush_meter(deadline); !st)
      log.warn("could not save this month's reCAPTCHA check count", {{"err", st.error()}});
  }

  for (size_t i = 0; i < kWaitedCount; i++) {
    auto& done = plan.workers[i];
    if (!done) continue;
    // Once the budget is spent this returns at once, so every worker still
    // running is reported without further waiting.
    if (!done->wait_until(deadline))
      log.warn(std::string(waited_name(static_cast<Waited>(i))) + " did not stop in time");
  }
  if (plan.stop_ai) plan.stop_ai(deadline);
  for (auto& close : plan.close_caches) close();
  if (plan.announcer)
    plan.announcer->wait_until(std::chrono::steady_clock::now() + plan.announcer_grace);
  return result;
}

}  // namespace vc::cmd

#include "cmd/server/shutdown.h"

namespace vc::cmd {

Status run_shutdown(ShutdownPlan& plan, const log::Logger& log) {
  log.info("shutting down");
  if (plan.cancel_requests) plan.cancel_requests();
  const SteadyTime deadline = std::chrono::steady_clock::now() + plan.budget;
  Status result = plan.http_shutdown ? plan.http_shutdown(deadline) : ok();

  if (plan.meter) plan.meter->join_until(SteadyTime::max());
  if (plan.flush_meter) {
    if (auto st = plan.flush_meter(deadline); !st)
      log.warn("could not save this month's reCAPTCHA check count", {{"err", st.error()}});
  }

  // Every worker is asked to stop first, so they wind down together and the
  // joins below cost the slowest of them, not the sum.
  for (auto& w : plan.workers)
    if (w.worker) w.worker->request_stop();
  for (auto& w : plan.workers) {
    if (!w.worker) continue;
    // Once the budget is spent this returns at once, so every worker still
    // running is reported without further waiting.
    if (!w.worker->join_until(deadline)) log.warn(w.name + " did not stop in time");
  }
  if (plan.stop_ai) plan.stop_ai(deadline);
  for (auto& close : plan.close_caches) close();
  if (plan.announcer)
    plan.announcer->join_until(std::chrono::steady_clock::now() + plan.announcer_grace);
  if (plan.close_database) plan.close_database();
  return result;
}

}  // namespace vc::cmd

// The orderly end of serve: requests cancelled, the HTTP server shut down,
// then the background workers joined in a fixed order, all within one
// budget, then caches and finally the database closed. Each step is a
// function or a worker handle, so serve wires what exists and tests drive the
// order with fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/worker.h"
#include "cmd/server/runtime.h"

namespace vc::cmd {

// One line of the shutdown order: how the worker is named in "<name> did not
// stop in time", and the handle its service returned.
struct WaitedWorker {
  std::string name;
  Worker* worker = nullptr;
};

struct ShutdownPlan {
  Duration budget = std::chrono::seconds(15);
  Duration announcer_grace = std::chrono::seconds(2);
  // Ends the context of every running request (streams end at once).
  std::function<void()> cancel_requests;
  // Graceful HTTP stop by the deadline; its error is serve's result.
  std::function<Status(SteadyTime deadline)> http_shutdown;
  // The bot-check meter's worker, joined without a limit, then its count saved.
  Worker* meter = nullptr;
  std::function<Status(SteadyTime deadline)> flush_meter;
  // Joined one after another within the budget, in this order.
  std::vector<WaitedWorker> workers;
  // The AI features' own waits, given the same deadline.
  std::function<void(SteadyTime deadline)> stop_ai;
  // Caches closed after the waits, in this order.
  std::vector<std::function<void()>> close_caches;
  // Given a short grace of its own, reported by nobody.
  Worker* announcer = nullptr;
  // Runs last: every worker above has ended or been reported by then, so no
  // worker that ends in time ever sees a closed database.
  std::function<void()> close_database;
};

// Runs the plan and returns the HTTP shutdown's result.
Status run_shutdown(ShutdownPlan& plan, const log::Logger& log);

}  // namespace vc::cmd

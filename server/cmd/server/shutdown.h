// The orderly end of serve: requests cancelled, the HTTP server shut down,
// then the background workers waited for in a fixed order, all within one
// budget, then caches closed. Each step is a function so serve wires what
// exists and tests drive the order with fakes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cmd/server/runtime.h"

namespace vc::cmd {

// The workers the shutdown waits for, in the order it waits.
enum class Waited {
  PlexSync,
  Listings,
  LiveSessions,
  Playback,
  Trickplay,
  Recordings,
  AdDetection,
  ListRefresh,
  ReviewScores,
  WebPush,
};
inline constexpr size_t kWaitedCount = 10;

// How a worker is named in "<name> did not stop in time".
std::string_view waited_name(Waited w);

struct ShutdownPlan {
  Duration budget = std::chrono::seconds(15);
  Duration announcer_grace = std::chrono::seconds(2);
  // Ends the context of every running request (streams end at once).
  std::function<void()> cancel_requests;
  // Graceful HTTP stop by the deadline; its error is serve's result.
  std::function<Status(SteadyTime deadline)> http_shutdown;
  // The bot-check meter's worker, waited for without a limit, then its count saved.
  std::optional<DoneSignal> meter;
  std::function<Status(SteadyTime deadline)> flush_meter;
  std::array<std::optional<DoneSignal>, kWaitedCount> workers;
  // The AI features' own waits, given the same deadline.
  std::function<void(SteadyTime deadline)> stop_ai;
  // Caches closed after the waits, in this order.
  std::vector<std::function<void()>> close_caches;
  std::optional<DoneSignal> announcer;

  void set(Waited w, DoneSignal done) { workers[static_cast<size_t>(w)] = std::move(done); }
};

// Runs the plan and returns the HTTP shutdown's result.
Status run_shutdown(ShutdownPlan& plan, const log::Logger& log);

}  // namespace vc::cmd

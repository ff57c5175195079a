// Small concurrency pieces of the server's entry: the one-slot port-switch
// queue, the stop signals and the end-of-input watcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "base/log.h"
#include "base/worker.h"

namespace vc::cmd {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one-slot queue from the service control handler to the listener: a
// request that finds the slot full is dropped, so a burst becomes one switch.
class PortSwitch {
 public:
  // Never waits.
  void offer();
  enum class Wake { Switch, Timeout, Done };
  // Waits up to d for a request (taking it), or for ctx to end.
  Wake wait_for(const Context& ctx, Duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool queued_ = false;
};

// The process-wide values made before any command runs.
struct ProcessValues {
  // The service's account, set by the service host; empty outside service mode.
  std::string service_account;
  PortSwitch port_switch;
};

// SIGINT and SIGTERM end the context: they are blocked in every thread and
// read by one task of this object (nothing runs in a signal handler). Later
// signals are absorbed until the object goes away, which restores the mask.
class StopSignals {
 public:
  // Must be made before the process starts other threads that should not
  // receive the signals.
  StopSignals(std::function<void()> stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  int sigfd_ = -1;
  int wake_ = -1;
  std::thread thread_;
  bool restore_ = false;
};

// Reads and discards in until it ends, then logs "stdin closed; shutting
// down" and calls stop.
void watch_end_of_input(io::Reader& in, const log::Logger& log, const std::function<void()>& stop);

}  // namespace vc::cmd

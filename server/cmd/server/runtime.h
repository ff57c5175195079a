// Small concurrency pieces of the server's entry: one-shot done signals of
// workers, the one-slot port-switch queue, the stop signals and the
// end-of-input watcher.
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

namespace vc::cmd {

using SteadyTime = std::chrono::steady_clock::time_point;

// Closed once by the task that ran a worker, when its run returns; waited on
// by the shutdown. Copies share one signal.
class DoneSignal {
 public:
  DoneSignal();
  void close() const;
  bool closed() const;
  // True when closed before the deadline.
  bool wait_until(SteadyTime deadline) const;
  void wait() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<State> s_;
};

// Runs fn(ctx) on a task of its own and closes the returned signal when it
// returns. The task is not joined: a worker that overruns the shutdown is
// left behind when the process exits.
DoneSignal start_worker(const Context& ctx, std::function<void(const Context&)> fn);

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

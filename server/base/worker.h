// Long-lived background work: a Worker owns the thread that runs it, can be
// asked to stop, and is joined with a deadline, so whoever owns the worker
// knows when nothing of it runs any more.
//
//   Worker w = Worker::start(root, [&](const Context& ctx) { run_nightly(ctx, ...); });
//   if (!w.join_until(deadline)) log.warn("nightly backup did not stop in time");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace vc {

// Closed once when the work it stands for has finished; copies share one
// signal.
class DoneSignal {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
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

class Worker {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Run = std::function<void(const Context&)>;

  // Runs run(ctx) on a thread of its own; ctx ends when parent ends or when
  // the worker is asked to stop.
  static Worker start(const Context& parent, Run run);

  Worker() = default;
  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&& other) noexcept;
  // Asks the worker to stop and joins it if it has finished; see the .cpp
  // for a worker that has not.
  ~Worker();

  // Ends the worker's context; never waits.
  void request_stop();
  // Asks the worker to stop and waits until it has finished or the deadline
  // passes. True when it finished (the thread is then joined).
  bool join_until(SteadyTime deadline);
  // Closed when the worker's run returned.
  DoneSignal done() const { return done_; }
  bool started() const { return thread_.joinable() || finished_; }

 private:
  void release();

  std::shared_ptr<CancelSource> cancel_;
  DoneSignal done_;
  std::jthread thread_;
  bool finished_ = false;  // joined after its run returned
};

// Short tasks started on threads of their own, each joined once it has
// finished (at the next spawn, so a long-running owner keeps none) and all
// joined when the set is joined or destroyed. A task may spawn another; join
// waits for those too.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { join(); }

  void spawn(std::function<void()> fn);
  void join();

 private:
  struct Task {
    std::thread thread;
    bool finished = false;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

}  // namespace vc

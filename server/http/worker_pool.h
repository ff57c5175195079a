// The worker threads of one I/O thread: they run the handlers. Private to
// the server's own files (it names Asio types).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/server_wait.h"

namespace vc::http {

// Threads that run handlers. Up to `core` threads start as soon as work
// waits; beyond that a thread is added only when the pool makes no progress
// for two ticks (every thread is stuck in a long handler: a stream, a slow
// disk), then one per tick, up to `max`. A handler that is running or
// waiting for a core is not stuck: while `core` of them are, no thread is
// added, since one more would only queue for the CPU beside them (a burst of
// long, CPU-bound requests on a busy machine would otherwise look stuck at
// every tick and grow the pool towards `max`). One that ran a millisecond
// since the last look counts as running too: it waits on the others (a
// lock, a database connection) only between runs of its own. So does one
// inside a marked wait for the server's own bounded resources (a database
// connection, a result another caller is loading: `ServerWait`), however
// long the busy machine takes to give it back: one more thread would wait
// beside it. So does one held up by the server's own threads on a busy
// machine: the kernel changing the process's memory for it (an allocator
// growing its heap), the allocator's lock, or a mutex being handed over or
// whose holder runs (a holder put off its core holds up every thread that
// takes the lock after it, one scheduler slice at a time). A handler
// blocked on anything else, a mutex whose holder is so blocked included,
// still counts as stuck.
// So a burst of short requests queues
// for the few threads that keep the cores busy instead of growing one thread per connection, while
// blocked handlers still never keep a short request waiting for more than a few ticks. Work goes to
// the thread that went idle last: its stack and its allocator arena are the warmest, and a load
// that needs fewer threads than the pool has keeps reusing the same few, whose arenas alone hold
// what its requests leave free, while the others stay idle. Threads beyond `min` that stay idle for
// idle_timeout end; when the last of them has ended, the heap is trimmed and the code pages the
// burst mapped are let go, so the memory a burst used goes back to the system.
class WorkerPool {
 public:
  struct Limits {
    int min = 1;
    int core = 1;
    int max = 1;
    Duration idle_timeout = std::chrono::seconds(5);
    // The threads' name (at most 15 bytes), so a look at the process tells
    // which budget holds them; null: the process's.
    const char* name = nullptr;
  };
  static constexpr auto kStallTick = std::chrono::milliseconds(10);
  static constexpr auto kTrimDelay = std::chrono::milliseconds(200);

  WorkerPool(boost::asio::io_context& ioc, Limits limits)
      : min_(std::max(0, limits.min)),
        max_(std::max(1, limits.max)),
        core_(std::clamp(limits.core, 1, max_)),
        idle_timeout_(limits.idle_timeout),
        name_(limits.name),
        stall_timer_(ioc),
        trim_timer_(ioc) {}

  // Called on the pool's I/O thread.
  void submit(std::function<void()> fn);

  // Asks idle threads to end and waits for every thread to end, up to the
  // deadline; false when some are still running a handler.
  bool stop(std::chrono::steady_clock::time_point deadline);
  int threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }
  int idle() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(idle_.size());
  }
  // Work submitted that no thread has taken yet.
  int queued() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.size());
  }
  // How many times the pool, its threads all held and nothing finished for
  // two ticks, looked whether they were stuck (for tests and diagnostics).
  uint64_t stuck_looks() const {
    std::lock_guard lock(mu_);
    return stuck_looks_;
  }

 private:
  // A thread in a handler: its Linux thread id and its count of marked
  // waits (ServerWait::waits, which lives as long as the thread).
  struct Running {
    int tid = 0;
    const std::atomic<int>* waits = nullptr;
  };

  // A thread waiting for work, on its own stack.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  // With mu_ held: threads that are idle or woken for work not yet taken.
  size_t ready() const { return idle_.size() + woken_; }

  // With mu_ held.
  void spawn();

  // With mu_ held, on the I/O thread.
  void arm_stall_check();

  void loop();

  // How many of these threads (Linux thread ids) make progress: they run or
  // wait to run on a core, as the kernel sees them now, or ran a millisecond
  // since the last call, or wait for work of the server's own that is
  // moving (waits_on_moving_work). On the I/O thread.
  int progressing(const std::vector<int>& tids);

  // How many holders of a mutex, each waiting for the next one's, are
  // followed to the one whose state decides.
  static constexpr int kHolderDepth = 3;
  static bool waits_on_moving_work(int tid, int depth);

  // The burst is over in this pool: hand the freed heap back to the system.
  // Not from this thread: what the ending threads still hold (their caches)
  // is freed only once they are gone, so the trim runs a little later on
  // the I/O thread.
  void schedule_trim();

  mutable std::mutex mu_;
  std::condition_variable gone_cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<Waiter*> idle_;                // guarded by mu_, the last idle last
  std::vector<Running> running_;             // guarded by mu_: the threads in a handler
  size_t woken_ = 0;                         // guarded by mu_: woken, not yet running
  int threads_ = 0;                          // guarded by mu_
  uint64_t completed_ = 0;                   // guarded by mu_
  uint64_t seen_completed_ = 0;              // guarded by mu_
  int stalled_ticks_ = 0;                    // guarded by mu_
  uint64_t stuck_looks_ = 0;                 // guarded by mu_
  bool stall_armed_ = false;                 // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  const int min_;
  const int max_;
  const int core_;
  const Duration idle_timeout_;
  const char* const name_;
  std::unordered_map<int, uint64_t>
      ran_ns_;                             // progressing's: each thread's CPU time at its last look
  boost::asio::steady_timer stall_timer_;  // used on the I/O thread only
  boost::asio::steady_timer trim_timer_;   // used on the I/O thread only
};

}  // namespace vc::http

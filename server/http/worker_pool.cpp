#include "http/worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/memory.h"

namespace vc::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void WorkerPool::submit(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(fn));
  if (!idle_.empty()) {
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    ++woken_;
    w->cv.notify_one();
  } else if (threads_ < core_) {
    spawn();
  } else if (threads_ < max_ && !stall_armed_) {
    stalled_ticks_ = 0;
    arm_stall_check();
  }
}

bool WorkerPool::stop(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Waiter* w : idle_) w->cv.notify_one();
  return gone_cv_.wait_until(lock, deadline, [&] { return threads_ == 0; });
}

void WorkerPool::spawn() {
  ++threads_;
  // Detached: the pool counts its threads and stop() waits for the count
  // to reach zero; a thread that overruns is left behind on purpose.
  std::thread([this] { loop(); }).detach();
}

void WorkerPool::arm_stall_check() {
  stall_armed_ = true;
  seen_completed_ = completed_;
  stall_timer_.expires_after(kStallTick);
  stall_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    std::unique_lock lock(mu_);
    stall_armed_ = false;
    if (stopping_ || queue_.size() <= ready()) return;
    // Nothing finished for two ticks running: every thread is held by a
    // long handler. One more thread per tick from then on, so a moment that
    // only looks stuck (a busy machine that did not schedule the workers, a
    // slow disk) adds none or few; and none while the cores' share of them
    // still runs, which more threads could not speed up.
    if (completed_ != seen_completed_) {
      stalled_ticks_ = 0;
    } else if (++stalled_ticks_ >= 2) {
      ++stuck_looks_;
      // A thread inside a marked wait gets on once the server's own
      // resource comes back, which one more thread would only wait for
      // too. Its count is read here, under the lock: a thread listed as
      // running is alive.
      int waiting = 0;
      std::vector<int> running;
      running.reserve(running_.size());
      for (const Running& r : running_) {
        if (r.waits->load(std::memory_order_relaxed) > 0)
          ++waiting;
        else
          running.push_back(r.tid);
      }
      lock.unlock();
      const bool busy = waiting + on_cpu(running) >= core_;
      lock.lock();
      if (stopping_) return;
      if (!busy && threads_ < max_) spawn();
    }
    if (threads_ < max_ && queue_.size() > ready()) arm_stall_check();
  });
}

int WorkerPool::on_cpu(const std::vector<int>& tids) {
  // A small file of the kernel's, read whole into buf; false when the
  // thread ended meanwhile.
  auto read = [](const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = ::read(fd, buf, size - 1);
    ::close(fd);
    if (got <= 0) return false;
    buf[got] = '\0';
    return true;
  };
  constexpr uint64_t kRanNs = 1'000'000;
  std::unordered_map<int, uint64_t> ran;
  int n = 0;
  char path[64];
  char text[512];
  for (const int tid : tids) {
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
    if (!read(path, text, sizeof text)) continue;
    // "tid (name) S ...": the state follows the name's last parenthesis.
    const char* close = std::strrchr(text, ')');
    bool running = close && close[1] == ' ' && close[2] == 'R';
    // The first figure: nanoseconds on a core so far.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    if (read(path, text, sizeof text)) {
      const uint64_t ns = std::strtoull(text, nullptr, 10);
      ran[tid] = ns;
      if (auto it = ran_ns_.find(tid); it != ran_ns_.end() && ns >= it->second + kRanNs)
        running = true;
    }
    if (running) ++n;
  }
  ran_ns_ = std::move(ran);
  return n;
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  bool trim = false;
  const Running self{.tid = static_cast<int>(::gettid()), .waits = &ServerWait::waits()};
  for (;;) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back(self);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      std::erase_if(running_, [&](const Running& r) { return r.tid == self.tid; });
      ++completed_;
      continue;
    }
    if (stopping_) break;
    Waiter w;
    idle_.push_back(&w);
    const bool got = w.cv.wait_for(lock, idle_timeout_, [&] { return w.woken || stopping_; });
    // Woken for work another thread may have taken first, which only sends
    // this one round again; otherwise it is still listed as idle.
    if (w.woken)
      --woken_;
    else
      std::erase(idle_, &w);
    if (!got && queue_.empty() && threads_ > min_) {
      trim = threads_ - 1 == min_;
      break;
    }
  }
  --threads_;
  gone_cv_.notify_all();
  lock.unlock();
  if (trim) schedule_trim();
}

void WorkerPool::schedule_trim() {
  asio::post(stall_timer_.get_executor(), [this] {
    trim_timer_.expires_after(kTrimDelay);
    trim_timer_.async_wait([](boost::system::error_code ec) {
      if (!ec) platform::release_unused_memory();
    });
  });
}

}  // namespace vc::http

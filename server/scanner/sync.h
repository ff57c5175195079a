// Small blocking hand-offs of the scanner: a closable queue of bounded size
// and a counting semaphore whose waits end with a context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace vc::scanner {

// A queue that holds at most `room` items: a sender waits while it is full.
template <class T>
class Channel {
 public:
  explicit Channel(size_t room = 1) : room_(room) {}

  // False when the channel was closed or ctx ended first.
  bool send(const Context& ctx, T item) {
    auto wake = ctx.on_done([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.done() || items_.size() < room_; });
    if (closed_ || ctx.done()) return false;
    items_.push_back(std::move(item));
    cv_.notify_all();
    return true;
  }
  // Waits for an item up to the deadline (forever when absent). Nothing when
  // closed and drained, or at the deadline (then timed_out is set).
  std::optional<T> receive(std::optional<std::chrono::steady_clock::time_point> deadline,
                           bool* timed_out = nullptr) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return closed_ || !items_.empty(); };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) {
        if (timed_out) *timed_out = true;
        return std::nullopt;
      }
    } else {
      cv_.wait(lock, ready);
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t room_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Probe slots shared by every scan.
class Slots {
 public:
  explicit Slots(int64_t n) : free_(n) {}
  // False when ctx ended before a slot was free.
  bool acquire(const Context& ctx) {
    auto wake = ctx.on_done([this] {
      { std::lock_guard l(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0 || ctx.done(); });
    if (free_ <= 0) return false;
    --free_;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // guarded by mu_
};

}  // namespace vc::scanner

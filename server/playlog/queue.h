// A bounded queue for many producers and one reader that never waits: a
// push into a full queue fails at once, so a log call never blocks on the
// play log. Each cell carries a sequence number (the classic bounded
// ring of per-cell sequences); N is a power of two.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vc::playlog {

template <class T, size_t N>
class BoundedQueue {
  static_assert((N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  BoundedQueue() : cells_(new Cell[N]) {
    for (size_t i = 0; i < N; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // False when the queue is full; the value is then left as it was.
  bool try_push(T& value) {
    size_t pos = head_.load(std::memory_order_relaxed);
    Cell* c = nullptr;
    for (;;) {
      c = &cells_[pos & (N - 1)];
      const size_t seq = c->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (dif == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    c->value = std::move(value);
    c->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  // False when nothing waits.
  bool try_pop(T& out) {
    size_t pos = tail_.load(std::memory_order_relaxed);
    Cell* c = nullptr;
    for (;;) {
      c = &cells_[pos & (N - 1)];
      const size_t seq = c->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (dif == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(c->value);
    c->seq.store(pos + N, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T value;
  };
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace vc::playlog

// A wait on one of the server's own bounded resources, marked for the length
// of the wait: a database connection another request holds, a result another
// caller's load is working out. The HTTP worker pool counts a worker inside
// such a wait as making progress rather than stuck, since a thread added
// beside it would only wait for the same resource; a worker blocked on
// anything else (a socket, a slow disk, an outside service) still counts as
// stuck, so the pool grows for it.
//
//   vc::ServerWait marked;  // while this thread waits for a connection
//   available_.wait(lock, [&] { ... });
#pragma once

#include <atomic>

namespace vc {

class ServerWait {
 public:
  ServerWait() noexcept { waits().fetch_add(1, std::memory_order_relaxed); }
  ~ServerWait() { waits().fetch_sub(1, std::memory_order_relaxed); }
  ServerWait(const ServerWait&) = delete;
  ServerWait& operator=(const ServerWait&) = delete;

  // The calling thread's count of marked waits it is in now. Another thread
  // may read it for as long as this one lives.
  static std::atomic<int>& waits() noexcept {
    thread_local std::atomic<int> n{0};
    return n;
  }
};

}  // namespace vc

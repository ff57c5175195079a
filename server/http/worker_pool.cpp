#include "http/worker_pool.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/memory.h"

namespace vc::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// madvise's populating advice (Linux 5.14), named here for older headers.
constexpr uint64_t kPopulateRead = 22;
constexpr uint64_t kPopulateWrite = 23;

// A small file of the kernel's, read whole into buf; false when the thread
// ended meanwhile.
bool read_small(const char* path, char* buf, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, buf, size - 1);
  ::close(fd);
  if (got <= 0) return false;
  buf[got] = '\0';
  return true;
}

const char* task_file(char* path, size_t size, int tid, const char* name) {
  std::snprintf(path, size, "/proc/self/task/%d/%s", tid, name);
  return path;
}

// A thread's stat line, "tid (name) S ...": whether it runs or waits for a
// core. The state follows the name's last parenthesis.
bool running_state(const char* stat) {
  const char* close = std::strrchr(stat, ')');
  return close && close[1] == ' ' && close[2] == 'R';
}

// Bytes of this process's own memory that another thread may free meanwhile:
// false instead of a fault when they are gone.
bool read_own(uintptr_t at, void* out, size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(at), size};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A thread's system call as /proc/self/task/TID/syscall gives it: "running",
// "-1 sp pc" outside one, or "nr arg1 ... arg6 sp pc".
struct Call {
  bool running = false;
  long nr = -1;
  uint64_t arg[6] = {};
  uint64_t pc = 0;
};
bool read_call(int tid, Call& call) {
  char path[64];
  char text[256];
  if (!read_small(task_file(path, sizeof path, tid, "syscall"), text, sizeof text)) return false;
  call = {};
  if (std::strncmp(text, "running", 7) == 0) {
    call.running = true;
    return true;
  }
  char* p = text;
  call.nr = std::strtol(p, &p, 10);
  if (call.nr < 0) return true;
  for (uint64_t& a : call.arg) a = std::strtoull(p, &p, 16);
  (void)std::strtoull(p, &p, 16);
  call.pc = std::strtoull(p, &p, 16);
  return true;
}

// System calls in which the kernel maps, unmaps or protects the process's
// memory: an allocator growing or giving back a heap, or waiting for another
// thread's such change. They wait for nothing outside the process; a call
// that may read a file's pages in (a mapping populated at once, advice to
// read ahead or to populate) is left out, since it may wait for the disk.
bool memory_call(const Call& call) {
  switch (call.nr) {
    case SYS_mmap:
      return (call.arg[3] & MAP_POPULATE) == 0;
    case SYS_madvise:
      return call.arg[2] != MADV_WILLNEED && call.arg[2] != kPopulateRead &&
             call.arg[2] != kPopulateWrite;
    case SYS_munmap:
    case SYS_mprotect:
    case SYS_mremap:
    case SYS_brk:
      return true;
    default:
      return false;
  }
}

// A contended lock's wait: FUTEX_WAIT on a word that reads 2.
bool lock_wait(const Call& call) {
  return call.nr == SYS_futex && (static_cast<int>(call.arg[1]) & FUTEX_CMD_MASK) == FUTEX_WAIT &&
         call.arg[2] == 2;
}

#ifdef __GLIBC__
// glibc's allocator: a thread arena's heaps are aligned to their largest
// size, each begins with a pointer to its arena, and the arena begins with
// its lock. A thread waiting for that lock waits for another thread inside
// malloc or free, which waits on nothing outside the process.
constexpr uintptr_t kArenaHeapBytes = uintptr_t{2} * 4 * 1024 * 1024 * sizeof(long);
bool arena_lock(uintptr_t lock) {
  uintptr_t arena = 0;
  return read_own(lock & ~(kArenaHeapBytes - 1), &arena, sizeof arena) && arena == lock;
}

// Where a thread waiting for a contended pthread mutex (std::mutex's) sits:
// the one system call in glibc that such waits make, found once by making
// a thread wait so. Another wait on a word that reads 2 (an atomic's, a
// semaphore's) is told from it by this place. 0 when it could not be seen.
uint64_t mutex_wait_pc() {
  static const uint64_t pc = [] {
    std::mutex mu;
    std::unique_lock hold(mu);
    std::atomic<int> tid{0};
    std::thread waiter([&] {
      tid = static_cast<int>(::gettid());
      std::lock_guard lock(mu);
    });
    uint64_t seen = 0;
    // The waiter blocks within a few scheduler slices; a second at most.
    for (int i = 0; i < 1000 && seen == 0; ++i) {
      Call call;
      if (const int t = tid.load(); t != 0 && read_call(t, call) && lock_wait(call))
        seen = call.pc;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hold.unlock();
    waiter.join();
    return seen;
  }();
  return pc;
}

// A pthread mutex names the thread that holds it.
constexpr size_t kMutexOwner = offsetof(pthread_mutex_t, __data.__owner);
#endif

}  // namespace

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
      const bool busy = waiting + progressing(running) >= core_;
      lock.lock();
      if (stopping_) return;
      if (!busy && threads_ < max_) spawn();
    }
    if (threads_ < max_ && queue_.size() > ready()) arm_stall_check();
  });
}

// A thread off the cores that waits for work of the server's own that is
// moving: the kernel's changes to the process's memory, a lock of the
// allocator's, or a mutex that is being handed over or whose holder runs
// or itself waits so (followed for depth more holders). A mutex held by a
// thread blocked on anything else, and any other wait, are not: whoever
// holds it may wait on a socket, the disk, an outside service.
bool WorkerPool::waits_on_moving_work(int tid, int depth) {
  Call call;
  if (!read_call(tid, call)) return false;
  if (call.running || memory_call(call)) return true;
#ifdef __GLIBC__
  if (!lock_wait(call)) return false;
  const auto lock = static_cast<uintptr_t>(call.arg[0]);
  if (arena_lock(lock)) return true;
  if (call.pc == 0 || call.pc != mutex_wait_pc()) return false;
  int owner = 0;
  if (!read_own(lock + kMutexOwner, &owner, sizeof owner)) return false;
  // None while the lock passes from its last holder to the waiter woken
  // for it, which is on its way to a core.
  if (owner == 0) return true;
  if (owner == tid) return false;
  // Only a thread of this process is listed under /proc/self/task.
  char path[64];
  char text[512];
  if (!read_small(task_file(path, sizeof path, owner, "stat"), text, sizeof text)) return false;
  if (running_state(text)) return true;
  return depth > 0 && waits_on_moving_work(owner, depth - 1);
#else
  return false;
#endif
}

int WorkerPool::progressing(const std::vector<int>& tids) {
  constexpr uint64_t kRanNs = 1'000'000;
  std::unordered_map<int, uint64_t> ran;
  int n = 0;
  char path[64];
  char text[512];
  for (const int tid : tids) {
    if (!read_small(task_file(path, sizeof path, tid, "stat"), text, sizeof text)) continue;
    bool moving = running_state(text);
    // The first figure: nanoseconds on a core so far.
    if (read_small(task_file(path, sizeof path, tid, "schedstat"), text, sizeof text)) {
      const uint64_t ns = std::strtoull(text, nullptr, 10);
      ran[tid] = ns;
      if (auto it = ran_ns_.find(tid); it != ran_ns_.end() && ns >= it->second + kRanNs)
        moving = true;
    }
    if (!moving) moving = waits_on_moving_work(tid, kHolderDepth);
    if (moving) ++n;
  }
  ran_ns_ = std::move(ran);
  return n;
}

void WorkerPool::loop() {
  if (name_) pthread_setname_np(pthread_self(), name_);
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

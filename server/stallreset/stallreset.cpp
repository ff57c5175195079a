#include "stallreset/stallreset.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/socket_queue.h"

namespace vc::stallreset {

namespace {

struct ConnInfo {
  int fd = -1;
};
const ContextKey<ConnInfo> kConn;

bool is_tcp(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) return false;
  return addr.ss_family == AF_INET || addr.ss_family == AF_INET6;
}

}  // namespace

bool Tracker::observe(SteadyTime now, const Sample& s) {
  if (!sampled_ || s.queued == 0 || !s.valid) {
    quiet_since_ = now;
    moved_ = 0;
    last_ = s;
    sampled_ = true;
    return false;
  }
  if (s.delivered > last_.delivered) moved_ += s.delivered - last_.delivered;
  if (s.queued < last_.queued) moved_ += last_.queued - s.queued;
  last_ = s;
  if (moved_ < kMinProgress) return now - quiet_since_ >= after_;
  quiet_since_ = now;
  moved_ = 0;
  return false;
}

Duration check_period(Duration after) {
  Duration p = after / 20;
  return p < std::chrono::milliseconds(1) ? Duration(std::chrono::milliseconds(1)) : p;
}

bool supported() {
  return platform::socket_queue_supported();
}

Context with_conn(const Context& ctx, int fd) {
  return ctx.with_value(kConn, std::make_shared<const ConnInfo>(ConnInfo{fd}));
}

// A watch's own state. Every sample is taken with mu held, by the watcher's
// thread or by finish(), so one sample at a time touches the tracker.
struct Watch::State {
  std::mutex mu;
  bool done = false;  // guarded by mu: finished, reset, or the request ended
  int fd = -1;
  Duration period{};
  Tracker tracker{Duration{}};
  std::function<void(const Stall&)> report;        // guarded by mu; let go when done
  std::function<Sample()> sample;                  // guarded by mu
  std::function<std::vector<log::Attr>()> detail;  // guarded by mu
  std::chrono::steady_clock::time_point next{};    // guarded by the watcher's mutex
  Context::Callback on_end;                        // the request's end ends the watch
};

namespace {

using State = Watch::State;

void end_locked(State& st) {
  st.done = true;
  st.report = nullptr;
  st.sample = nullptr;
  st.detail = nullptr;
}

// One sample, with st.mu held: a stalled connection is reset and reported,
// and the watch ends.
void step_locked(State& st) {
  if (st.done) return;
  const auto now = std::chrono::steady_clock::now();
  if (!st.tracker.observe(now, st.sample())) return;
  // The stall is reported either way; a reset fails only when the socket is
  // already gone.
  (void)platform::reset_connection(st.fd);
  if (st.report) st.report(Stall{st.tracker.last().queued, st.tracker.idle(now), st.detail()});
  end_locked(st);
}

// One thread samples every running watch when its period comes round. Most
// media responses end before their first period, so a response costs no
// thread and wakes nobody: only a long one is sampled here.
class Watcher {
 public:
  static Watcher& get() {
    static Watcher w;
    return w;
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  void add(const std::shared_ptr<State>& st) {
    bool sooner = false;
    {
      std::lock_guard lock(mu_);
      st->next = std::chrono::steady_clock::now() + st->period;
      watches_[st.get()] = st;
      sooner = st->next < wake_;
    }
    if (sooner) cv_.notify_one();
  }
  // After this returns the watcher starts no sample of st (one it has
  // started finishes under st's mutex).
  void remove(State* st) {
    std::lock_guard lock(mu_);
    watches_.erase(st);
  }

 private:
  Watcher() : thread_([this] { loop(); }) {}
  ~Watcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  void loop() {
    std::unique_lock lock(mu_);
    std::vector<std::shared_ptr<State>> due;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      wake_ = now + std::chrono::hours(1);
      for (auto& [raw, st] : watches_) {
        if (st->next <= now) {
          due.push_back(st);
          st->next = now + st->period;
        }
        wake_ = std::min(wake_, st->next);
      }
      if (due.empty()) {
        cv_.wait_until(lock, wake_);
        continue;
      }
      lock.unlock();
      for (auto& st : due) {
        std::lock_guard l(st->mu);
        step_locked(*st);
      }
      due.clear();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                                           // guarded by mu_
  std::chrono::steady_clock::time_point wake_{};                // guarded by mu_
  std::unordered_map<State*, std::shared_ptr<State>> watches_;  // guarded by mu_
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

Watch::Watch(Watch&& o) noexcept : state_(std::move(o.state_)) {}

Watch& Watch::operator=(Watch&& o) noexcept {
  if (this != &o) {
    finish();
    state_ = std::move(o.state_);
  }
  return *this;
}

Watch::~Watch() {
  finish();
}

void Watch::finish() {
  if (!state_) return;
  Watcher::get().remove(state_.get());
  {
    // One last sample after the request's bytes are all written.
    std::lock_guard lock(state_->mu);
    step_locked(*state_);
    end_locked(*state_);
  }
  state_->on_end.reset();  // waits for the request's end if it is running
  state_.reset();
}

Watch start_with(const Context& ctx, int fd, Duration after,
                 std::function<void(const Stall&)> report, std::function<Sample()> sample,
                 std::function<std::vector<log::Attr>()> detail) {
  Watch w;
  w.state_ = std::make_shared<State>();
  State& st = *w.state_;
  st.fd = fd;
  st.period = check_period(after);
  st.tracker = Tracker(after);
  st.report = std::move(report);
  st.sample = std::move(sample);
  st.detail = std::move(detail);
  {
    std::lock_guard lock(st.mu);
    step_locked(st);  // the first sample, at once
  }
  // Runs at once when the request has ended already.
  st.on_end = ctx.on_done([raw = &st] {
    std::lock_guard lock(raw->mu);
    end_locked(*raw);
  });
  Watcher::get().add(w.state_);
  return w;
}
Watch start(const Context& ctx, Duration after, std::function<void(const Stall&)> report) {
  const ConnInfo* conn = ctx.value(kConn);
  if (conn == nullptr || conn->fd < 0 || !supported() || !is_tcp(conn->fd)) return {};
  const int fd = conn->fd;
  // A connection whose reading fails from the start is not watched.
  if (!platform::socket_queue(fd)) return {};
  auto last_detail = std::make_shared<std::vector<log::Attr>>();
  auto sample = [fd, last_detail]() -> Sample {
    auto q = platform::socket_queue(fd);
    if (!q) return Sample{};
    last_detail->clear();
    for (auto& [k, v] : q->detail) last_detail->emplace_back(k, v);
    return Sample{q->queued, q->delivered, true};
  };
  auto detail = [last_detail] { return *last_detail; };
  return start_with(ctx, fd, after, std::move(report), std::move(sample), std::move(detail));
}

}  // namespace vc::stallreset

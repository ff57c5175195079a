#include "stallreset/stallreset.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "base/worker.h"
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

struct Watch::State {
  std::mutex mu;
  std::condition_variable cv;
  bool finish = false;  // guarded by mu
  TaskSet task;         // the one watching task; joined by finish()
};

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
  {
    std::lock_guard lock(state_->mu);
    state_->finish = true;
  }
  state_->cv.notify_all();
  state_->task.join();
  state_.reset();
}

Watch start_with(const Context& ctx, int fd, Duration after,
                 std::function<void(const Stall&)> report, std::function<Sample()> sample,
                 std::function<std::vector<log::Attr>()> detail) {
  Watch w;
  w.state_ = std::make_shared<Watch::State>();
  const std::shared_ptr<Watch::State>& st = w.state_;
  // The task holds the state by a plain pointer: the watch owns it and joins
  // the task before letting it go.
  Watch::State* raw = st.get();
  st->task.spawn([st = raw, ctx, fd, after, report = std::move(report), sample = std::move(sample),
                  detail = std::move(detail)] {
    const Duration period = check_period(after);
    Tracker tracker(after);
    auto wake = ctx.on_done([st] {
      std::lock_guard lock(st->mu);
      st->cv.notify_all();
    });
    bool finishing = false;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (tracker.observe(now, sample())) {
        // The stall is reported either way; a reset fails only when the
        // socket is already gone.
        (void)platform::reset_connection(fd);
        if (report) report(Stall{tracker.last().queued, tracker.idle(now), detail()});
        return;
      }
      if (finishing) return;
      std::unique_lock lock(st->mu);
      st->cv.wait_for(lock, period, [&] { return st->finish || ctx.done(); });
      if (ctx.done()) return;
      // Finish still gets one more sample before the task ends.
      if (st->finish) finishing = true;
    }
  });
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

#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vc {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                // guarded by mu
  std::optional<Error> err;                         // guarded by mu
  std::map<uint64_t, std::function<void()>> calls;  // guarded by mu
  uint64_t next_id = 1;                             // guarded by mu
  uint64_t running = 0;                             // guarded by mu: the call under way
  std::thread::id firing_thread;                    // guarded by mu
  Context::Callback parent_link;                    // guarded by mu
  std::optional<Context::SteadyTime> deadline;      // fixed at creation

  // Runs the calls one at a time, each taken out while mu is held: a handle
  // reset before its call runs removes it, and only the handle of the call
  // under way waits for it (waiting for every call would wait on one that is
  // itself waiting for the thread that resets).
  void cancel(Error cause) {
    Context::Callback link;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(cause);
      link = std::move(parent_link);
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (calls.empty()) break;
        auto next = calls.begin();
        running = next->first;
        fn = std::move(next->second);
        calls.erase(next);
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
    link.reset();
  }
};

struct ContextValue {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ContextValue> next;
};

namespace {

// One thread for the whole process ends contexts at their deadlines. It is
// never destroyed, so contexts may still end during static destruction.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* timer = new DeadlineTimer();
    return *timer;
  }

  void add(Context::SteadyTime when, std::weak_ptr<ContextState> state) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(state)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::SteadyTime when;
    std::weak_ptr<ContextState> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    // Detached by design: the one deadline timer of the process, which any
    // context may use until the process exits.
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    // Signals are for the server's own signal handling, never this thread:
    // a process-directed SIGTERM taken here would end the process.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      state->cancel(Error(kDeadlineExceeded));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::check() const {
  if (auto e = err()) return fail(std::move(*e));
  return ok();
}

std::optional<Context::SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::wait_for(Duration d) const {
  return wait_until(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::wait_until(SteadyTime t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, t, [&] { return state_->done; });
  return state_->done;
}

void Context::wait() const {
  if (!state_) {
    // A background context never ends; waiting on it is a programmer error
    // that would hang forever, so it simply blocks like the real thing.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Callback& Context::Callback::operator=(Callback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() {
  reset();
}

void Context::Callback::reset() {
  auto state = std::move(state_);
  if (!state) return;
  std::unique_lock lock(state->mu);
  if (state->calls.erase(id_) > 0) return;
  if (state->running == id_ && state->firing_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return state->running != id_; });
  }
}

Context::Callback Context::on_done(std::function<void()> fn) const {
  Callback handle;
  if (!state_) return handle;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      handle.state_ = state_;
      handle.id_ = state_->next_id++;
      state_->calls.emplace(handle.id_, std::move(fn));
      return handle;
    }
  }
  fn();
  return handle;
}

Context Context::detach() const {
  Context c;
  c.values_ = values_;
  return c;
}

Context Context::with_value_impl(const void* key, std::shared_ptr<const void> value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ContextValue>(
      detail::ContextValue{key, std::move(value), values_});
  return c;
}

const void* Context::value_impl(const void* key) const {
  for (auto* v = values_.get(); v != nullptr; v = v->next.get()) {
    if (v->key == key) return v->value.get();
  }
  return nullptr;
}

CancelSource::CancelSource(const Context& parent) {
  init(parent, std::nullopt);
}

CancelSource::CancelSource(const Context& parent, Duration timeout) {
  init(parent, std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

CancelSource::CancelSource(const Context& parent, Context::SteadyTime deadline) {
  init(parent, deadline);
}

void CancelSource::init(const Context& parent, std::optional<Context::SteadyTime> deadline) {
  auto pd = parent.deadline();
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  auto state = std::make_shared<ContextState>();
  state->deadline = deadline;
  ctx_.state_ = state;
  ctx_.values_ = parent.values_;
  if (parent.state_) {
    std::weak_ptr<ContextState> weak = state;
    auto link = parent.on_done([weak, parent_state = parent.state_.get()] {
      if (auto s = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lock(parent_state->mu);
          e = parent_state->err;
        }
        s->cancel(e ? std::move(*e) : Error(kCanceled));
      }
    });
    std::lock_guard lock(state->mu);
    if (!state->done) state->parent_link = std::move(link);
  }
  if (!deadline) return;
  if (std::chrono::steady_clock::now() >= *deadline) {
    state->cancel(Error(kDeadlineExceeded));
  } else {
    detail::DeadlineTimer::get().add(*deadline, state);
  }
}

CancelSource& CancelSource::operator=(CancelSource&& other) noexcept {
  if (this != &other) {
    cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

CancelSource::~CancelSource() {
  cancel();
}

void CancelSource::cancel(std::optional<Error> cause) const {
  if (!ctx_.state_) return;
  ctx_.state_->cancel(cause ? std::move(*cause) : Error(kCanceled));
}

}  // namespace vc

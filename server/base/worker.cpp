#include "base/worker.h"

#include <stop_token>

namespace vc {

DoneSignal::DoneSignal() : s_(std::make_shared<State>()) {}

void DoneSignal::close() const {
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }
  s_->cv.notify_all();
}

bool DoneSignal::closed() const {
  std::lock_guard lock(s_->mu);
  return s_->closed;
}

bool DoneSignal::wait_until(SteadyTime deadline) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_until(lock, deadline, [&] { return s_->closed; });
}

void DoneSignal::wait() const {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->closed; });
}

Worker Worker::start(const Context& parent, Run run) {
  Worker w;
  w.cancel_ = std::make_shared<CancelSource>(parent);
  w.thread_ = std::jthread(
      [cancel = w.cancel_, done = w.done_, run = std::move(run)](std::stop_token stop) {
        // The thread's stop token and the worker's context are one switch:
        // a stop request ends the context the work polls.
        std::stop_callback bridge(stop, [&cancel] { cancel->cancel(); });
        run(cancel->context());
        done.close();
      });
  return w;
}

Worker& Worker::operator=(Worker&& other) noexcept {
  if (this != &other) {
    release();
    cancel_ = std::move(other.cancel_);
    done_ = std::move(other.done_);
    thread_ = std::move(other.thread_);
    finished_ = other.finished_;
  }
  return *this;
}

Worker::~Worker() {
  release();
}

void Worker::release() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  if (done_.closed()) {
    thread_.join();
    return;
  }
  // A worker still running here has overrun the shutdown, which reported it
  // by name; joining would hold the process's exit for as long as the work
  // is stuck, so it is left to end with the process. The owner keeps what it
  // uses alive (serve does not free its services after an overrun).
  thread_.detach();
}

void Worker::request_stop() {
  if (thread_.joinable()) thread_.request_stop();
}

bool Worker::join_until(SteadyTime deadline) {
  if (!thread_.joinable()) return true;
  thread_.request_stop();
  if (!done_.wait_until(deadline)) return false;
  thread_.join();
  finished_ = true;
  return true;
}

void TaskSet::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto& task = tasks_.emplace_back();
  // The node's address stays valid when join() moves it to its own list.
  task.thread = std::thread([this, fn = std::move(fn), &task] {
    fn();
    std::lock_guard l(mu_);
    task.finished = true;
  });
}

void TaskSet::join() {
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (auto& t : tasks) t.thread.join();
  }
}

Status hold_pass(const Context& ctx, std::mutex& mu, std::condition_variable& idle,
                 const std::function<PassHolds&()>& state, const std::function<void()>& release) {
  auto wake = ctx.on_done([&mu, &idle] {
    { std::lock_guard l(mu); }
    idle.notify_all();
  });
  std::unique_lock lock(mu);
  PassHolds& st = state();
  ++st.holds;
  if (st.pass) st.pass->cancel();
  idle.wait(lock, [&] { return ctx.done() || !state().running; });
  if (!ctx.done()) return ok();
  lock.unlock();
  release();
  return fail(ctx.err().value_or(Error(ErrorKind::Canceled, "context canceled")));
}

}  // namespace vc

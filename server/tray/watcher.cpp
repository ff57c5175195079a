/*
 * Polls the service and publishes what it finds as a Snapshot. The loop in run refreshes that
 * state and runs the actions, while start, stop and restart only leave an action in pending_ and
 * wake the loop. Two locks keep the sides apart: mu_ guards the published state, and queue_mu_ the
 * pending action and the end flag, so snapshot readers don't wait for a slow query or action.
 */
#include "tray/watcher.h"

#include "base/path.h"

namespace vc::tray {

// The lambdas hold svc and client by reference, so both must outlive the returned operations and
// any Watcher built from them.
WatcherOps service_ops(service::Service& svc, httpx::Client& client) {
  return {.query = [&svc] { return service::query_status(svc); },
          .start = [&svc] { return svc.start(); },
          .stop = [&svc] { return svc.stop(); },
          .restart = [&svc] { return svc.restart(); },
          .use_other_port = [&svc] { return svc.use_other_port(); },
          .fetch =
              [&client](int port) {
                return fetch_status(
                    Context{}, client,
                    "http://127.0.0.1:" + std::to_string(port) + "/api/playback/local");
              },
          .default_data_dir = svc.system().default_data_dir()};
}

Watcher::Watcher(WatcherOps ops) : ops_(std::move(ops)) {
  state_.service = true;
  state_.state = State::Starting;
}

std::string Watcher::log_path() const {
  std::string dir;
  if (auto q = ops_.query(); q && !q->data_dir.empty()) dir = q->data_dir;
  if (dir.empty()) dir = ops_.default_data_dir;
  if (dir.empty()) return "";
  return path::join(path::join(dir, "Logs"), "server.log");
}

void Watcher::queue(std::function<Status()> action) {
  {
    std::lock_guard lock(queue_mu_);
    // An action that run has taken is no longer in pending_, so one can run while one more waits;
    // a third is dropped.
    if (pending_) return;
    pending_ = std::move(action);
  }
  wake_.notify_all();
}

void Watcher::restart(bool another_port) {
  queue(another_port ? ops_.use_other_port : ops_.restart);
}
void Watcher::start() {
  queue(ops_.start);
}
void Watcher::stop() {
  queue(ops_.stop);
}

Snapshot Watcher::snapshot() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Watcher::set(Snapshot s) {
  std::unique_lock lock(mu_);
  state_ = std::move(s);
}

void Watcher::refresh() {
  Snapshot s;
  s.service = true;
  auto q = ops_.query();
  if (!q) {
    s.state = State::Failed;
    s.error = q.error().message();
  } else {
    s.port = q->port;
    // The order decides: a report with both failed set and the state "stopped" becomes Failed, and
    // a listening port counts as Running only once fetch succeeds.
    if (!q->installed) {
      s.state = State::Failed;
      s.error = std::string(kServiceNotInstalled);
    } else if (q->failed) {
      s.state = State::Failed;
      s.failed_at = q->failed_at;
    } else if (q->state == "stopped") {
      s.state = State::Stopped;
    } else if (q->conflict) {
      s.state = State::Conflict;
    } else if (q->listening) {
      if (auto st = ops_.fetch(q->port)) {
        s.state = State::Running;
        s.status = std::move(*st);
      } else {
        s.state = State::Starting;
      }
    } else {
      s.state = State::Starting;
    }
  }
  set(std::move(s));
}

void Watcher::run(const Context& ctx) {
  auto hook = ctx.on_done([this] {
    {
      // Setting ended_ under queue_mu_ keeps the wait below from checking it and then missing the
      // wake-up.
      std::lock_guard lock(queue_mu_);
      ended_ = true;
    }
    wake_.notify_all();
  });
  for (;;) {
    refresh();
    std::function<Status()> action;
    {
      std::unique_lock lock(queue_mu_);
      wake_.wait_for(lock, ops_.poll, [&] { return ended_ || pending_ != nullptr; });
      // The end wins over a pending action, which is then dropped unrun.
      if (ended_) return;
      action = std::move(pending_);
      pending_ = nullptr;
    }
    if (!action) continue;  // a tick
    Snapshot s = snapshot();
    s.state = State::Starting;
    s.error.clear();
    set(s);
    if (auto st = action(); !st) {
      s.error = st.error().message();
      set(s);
    }
  }
}

}  // namespace vc::tray

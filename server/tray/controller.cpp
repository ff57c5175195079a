/*
 * Supervises one server child at a time from a single loop. run() calls attempt(), which tests the
 * port, starts the child and polls its status until something ends it, and then reads from the
 * returned Outcome whether to pause, change port or wait for the user. Other threads never touch
 * the child: restart(), hold() and the child's end leave a mark under mu_ and cancel the wait in
 * progress, and wait() turns the marks into events for the loop. The state goes out as a Snapshot
 * under a lock of its own, so readers do not hold up the loop.
 */
#include "tray/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "httpx/httpx.h"
#include "platform/rotating_log.h"
#include "tray/child.h"
#include "tray/environment.h"
#include "tray/ports.h"

namespace vc::tray {
namespace {

using namespace std::chrono_literals;

// Pauses run 1, 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the longest.
constexpr Duration kFirstPause = 1s;
constexpr Duration kLongestPause = 60s;

std::string logs_dir(const std::string& data_dir) {
  return path::join(data_dir, "Logs");
}

// Creates the marker only when it is not there yet, so of two trays (or
// two runs) one opens the page.
bool mark_setup_opened(const std::string& data_dir) {
  const std::string p = path::join(data_dir, "setup-opened");
  // O_EXCL makes the test and the creation one step: when two trays get here together, the second
  // open fails and its caller opens no page.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, "1\n", 2) == 2;
  return ::close(fd) == 0 && written;
}

// A cheap look that spares later polls the attempt to create the file; which tray opens the page
// is still settled by mark_setup_opened.
bool setup_opened(const std::string& data_dir) {
  return ::access(path::join(data_dir, "setup-opened").c_str(), F_OK) == 0;
}

}  // namespace

// clock_ is bound from cfg_, not from the moved-out argument, and so relies on cfg_ being declared
// first.
Controller::Controller(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : system_clock()) {
  state_ = Snapshot{.state = State::Starting, .port = cfg_.port};
}

Controller::~Controller() = default;

std::string Controller::log_path() const {
  return path::join(logs_dir(cfg_.data_dir), "server.log");
}

Snapshot Controller::snapshot() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

void Controller::set(Snapshot s) {
  std::unique_lock lock(state_mu_);
  state_ = std::move(s);
}

// Marking and picking up the current wait happen under one lock, so no mark is lost: a wait that
// begins later finds it in its first check, and one already registered is cancelled. The shared
// pointer keeps the source alive even if the waiter lets go of it before the cancel.
void Controller::signal(const std::function<void()>& mark) {
  std::shared_ptr<CancelSource> waiting;
  {
    std::lock_guard lock(mu_);
    mark();
    waiting = current_wait_;
  }
  if (waiting) waiting->cancel();
}

void Controller::restart(bool another_port) {
  signal([&] {
    // The first request stands until the loop takes it; a second one before that does not change
    // the choice of port.
    if (!restart_) restart_ = another_port;
  });
}

void Controller::hold(bool held) {
  // Stored before the wake mark, so a loop that sees Wake reads the new value.
  held_.store(held);
  signal([&] { wake_ = true; });
}

// Checks for a mark, blocks, then checks again, so an event that ended the block is named and
// Timeout means that none was found. A pause and a tick need a limit. With a null another_port a
// restart request stays pending for a later wait.
Controller::Event Controller::wait(const Context& ctx, Wait kind, std::optional<Duration> limit,
                                   bool* another_port) {
  // Only a running attempt's ticks watch its child: an ended child's mark
  // must not cut short the pause that follows it.
  const bool watch_child = kind == Wait::Tick;
  // The order is the priority: the end of ctx beats a restart, a restart beats a wake, a wake
  // beats the child's end. Restart and wake marks are used up here, while child_ended_ stays set
  // until the next attempt clears it.
  auto pending = [&]() -> std::optional<Event> {  // with mu_ held
    if (ctx.done()) return Event::Ended;
    if (another_port != nullptr && restart_) {
      *another_port = *restart_;
      restart_.reset();
      return Event::Restart;
    }
    if (wake_) {
      wake_ = false;
      return Event::Wake;
    }
    if (watch_child && child_ended_) return Event::ChildEnded;
    return std::nullopt;
  };
  std::shared_ptr<CancelSource> cs;
  {
    std::lock_guard lock(mu_);
    if (auto e = pending()) return *e;
    // Derived from ctx, so the end of the whole run breaks the wait as well as signal() does.
    cs = std::make_shared<CancelSource>(ctx);
    current_wait_ = cs;
  }
  switch (kind) {
    case Wait::Pause:
      (void)clock_.sleep(cs->context(), *limit);
      break;
    case Wait::Tick:
      (void)cs->context().wait_for(*limit);
      break;
    case Wait::Event:
      cs->context().wait();
      break;
  }
  std::lock_guard lock(mu_);
  current_wait_.reset();
  if (auto e = pending()) return *e;
  return Event::Timeout;
}

void Controller::append_supervisor_line(const std::string& text) const {
  const int fd = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the line is dropped
  const std::string line = "tray supervisor: " + text + "\n";
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// port changes only once the new one is saved; on a failure the caller goes on with the old port.
Status Controller::move_port(int& port) {
  const int fresh = TRY(free_port());
  TRY(save_port(cfg_.data_dir, fresh));
  port = fresh;
  return ok();
}

void Controller::run(const Context& ctx) {
  int port = cfg_.port;
  Duration pause = kFirstPause;
  while (!ctx.done()) {
    if (held_.load()) {
      set({.state = State::Stopped, .port = port});
      while (held_.load()) {
        if (wait(ctx, Wait::Event, std::nullopt, nullptr) == Event::Ended) break;
      }
      if (ctx.done()) break;
      // The saved port may have changed while the server was held.
      port = load_port(cfg_.data_dir);
      continue;
    }
    Outcome o = attempt(ctx, port, pause);
    // Back to the top without a pause, where held_ is looked at again.
    if (o.woken) continue;
    if (o.another_port) {
      if (auto moved = move_port(port); moved) {
        pause = kFirstPause;
        continue;
      } else {
        // Without a new port the move counts as a failed attempt: it is shown, then paused for
        // like the others.
        o.error = moved.error();
      }
    }
    if (ctx.done()) break;
    if (o.error) {
      append_supervisor_line(o.error->message());
      set({.state = State::Failed, .error = o.error->message(), .port = port});
    }
    bool another = false;
    // With again the loop tries anew after the pause; without it only a signal or the end of ctx
    // goes on, as Wait::Event ignores the limit. A plain restart also comes through here and waits
    // the current pause.
    const Event ev = wait(ctx, o.again ? Wait::Pause : Wait::Event, pause, &another);
    if (o.again) pause = std::min(pause * 2, kLongestPause);
    if (ev == Event::Ended) break;
    if (ev == Event::Restart && another) {
      if (auto moved = move_port(port); moved) {
        pause = kFirstPause;
      } else {
        set({.state = State::Failed, .error = moved.error().message(), .port = port});
      }
    }
  }
  set({.state = State::Stopped, .port = port});
}

Controller::Outcome Controller::attempt(const Context& ctx, int port, Duration& pause) {
  if (auto free = port_test(port); !free) {
    set({.state = State::Conflict, .error = free.error().message(), .port = port});
    // The port is not tested again by itself; the conflict stays until a restart, a wake or the
    // end.
    for (;;) {
      bool another = false;
      switch (wait(ctx, Wait::Event, std::nullopt, &another)) {
        case Event::Restart:
          return {.again = true, .another_port = another};
        case Event::Wake:
          return {.woken = true};
        case Event::Ended:
          return {};
        case Event::Timeout:
        case Event::ChildEnded:
          break;
      }
    }
  }
  set({.state = State::Starting, .port = port});
  std::error_code ec;
  std::filesystem::create_directories(logs_dir(cfg_.data_dir), ec);
  // Returned without again: a folder that cannot be made is left to the user and not retried on a
  // timer.
  if (ec) return {.error = Error::from_errno(ec.value(), "create " + logs_dir(cfg_.data_dir))};
  auto log = platform::RotatingLog::open(log_path(), platform::kLogLimit, nullptr, 0600);
  if (!log) return {.error = log.error()};

  {
    // Cleared before the start, because on_end may run on the child's thread as soon as the child
    // exists.
    std::lock_guard lock(mu_);
    child_ended_ = false;
  }
  // Declared after log, so on each return the child goes first: its destructor joins the copying
  // thread, which writes to the log, and the waiting thread, which calls on_end.
  auto child = ServerChild::start(
      {.executable = cfg_.executable,
       .args = cfg_.args,
       .env = environment(cfg_.env, {.data_dir = cfg_.data_dir,
                                     .port = port,
                                     .server_dir = std::string(path::dir(cfg_.executable)),
                                     .tray_exe = cfg_.tray_exe}),
       .dir = cfg_.data_dir,
       .output = log->get(),
       .on_end = [this] { signal([&] { child_ended_ = true; }); }});
  if (!child) return {.again = true, .error = child.error()};
  auto exited = [&] {
    const auto end = (*child)->ended();
    return Error::internal("server exited: " + (end ? end->text() : std::string()));
  };

  httpx::Client client(status_client_options());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/playback/local";
  for (;;) {
    bool another = false;
    switch (wait(ctx, Wait::Tick, cfg_.poll_interval, &another)) {
      case Event::Ended:
        (*child)->stop(cfg_.stop_timeout);
        return {};
      case Event::Restart:
        (*child)->stop(cfg_.stop_timeout);
        return {.again = true, .another_port = another};
      case Event::Wake:
        if (held_.load()) {
          (*child)->stop(cfg_.stop_timeout);
          return {.woken = true};
        }
        break;
      case Event::ChildEnded:
        return {.again = true, .error = exited()};
      case Event::Timeout: {
        auto status = fetch_status(ctx, client, url);
        // The child may have ended during the fetch, in which case the answer no longer counts.
        if ((*child)->ended()) return {.again = true, .error = exited()};
        if (!status) {
          // A failed poll never stops the child: only its end is a failure.
          set({.state = State::Starting, .port = port});
          break;
        }
        // The caller's variable: one good poll brings the next back-off down to 1 second.
        pause = kFirstPause;
        // Read before the status is moved into the snapshot.
        const bool wants_setup = status->setup_required || status->setup_incomplete;
        set({.state = State::Running, .port = port, .status = std::move(*status)});
        // Tested in this order so that a run without open_setup leaves no marker behind.
        if (wants_setup && cfg_.open_setup && !setup_opened(cfg_.data_dir) &&
            mark_setup_opened(cfg_.data_dir))
          cfg_.open_setup("http://127.0.0.1:" + std::to_string(port) + "/setup");
        break;
      }
    }
  }
}

}  // namespace vc::tray

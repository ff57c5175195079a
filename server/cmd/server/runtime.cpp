/*
 * Passes stop and switch requests between threads. PortSwitch keeps one flag under a mutex;
 * StopSignals blocks SIGINT and SIGTERM and has a thread poll them beside an eventfd that its
 * destructor writes to; watch_end_of_input blocks its caller until the input ends. The stop
 * callbacks run on the thread that noticed the event, not on the one being stopped.
 */
#include "cmd/server/runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>

namespace vc::cmd {

void PortSwitch::offer() {
  {
    std::lock_guard lock(mu_);
    queued_ = true;
  }
  cv_.notify_all();
}

PortSwitch::Wake PortSwitch::wait_for(const Context& ctx, Duration d) {
  // Registered before mu_ is taken, because the callback locks mu_ too. That lock keeps its notify
  // from falling between the done check and the wait, where it would be lost.
  auto wake = ctx.on_done([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Fixed once, so early wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (true) {
    if (ctx.done()) return Wake::Done;
    if (queued_) {
      queued_ = false;
      return Wake::Switch;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // An offer can arrive just as the time runs out; taking it here avoids reporting Timeout
      // with the slot full.
      if (queued_) {
        queued_ = false;
        return Wake::Switch;
      }
      return ctx.done() ? Wake::Done : Wake::Timeout;
    }
  }
}

StopSignals::StopSignals(std::function<void()> stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return;
  // If both signals were already blocked, the destructor leaves the mask alone.
  restore_ = !(sigismember(&old, SIGINT) && sigismember(&old, SIGTERM));
  sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (sigfd_ < 0 || wake_ < 0) return;
  thread_ = std::thread([this, stop = std::move(stop)] {
    std::array<pollfd, 2> fds{pollfd{sigfd_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      // Checked before the signals, so destruction wins; a signal still pending is left for the
      // destructor to drain.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(sigfd_, &info, sizeof info) == sizeof info) stop();
      }
    }
  });
}

StopSignals::~StopSignals() {
  // Joins before the descriptors close, since the thread polls them. The object must therefore not
  // be destroyed from within stop.
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (sigfd_ >= 0) {
    // Signals that arrived after the reader stopped are taken here, so
    // unblocking them cannot end the process after an orderly stop.
    signalfd_siginfo info{};
    while (::read(sigfd_, &info, sizeof info) == sizeof info) {
    }
    ::close(sigfd_);
  }
  if (wake_ >= 0) ::close(wake_);
  if (restore_) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

void watch_end_of_input(io::Reader& in, const log::Logger& log, const std::function<void()>& stop) {
  std::array<char, 4096> buf;
  while (true) {
    auto n = in.read(buf);
    // A read error counts as the end of input.
    if (!n || *n == 0) break;
  }
  log.info("stdin closed; shutting down");
  stop();
}

}  // namespace vc::cmd

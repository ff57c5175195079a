/*
 * Connects the process to a service manager on Linux: it detects being run as a service, runs the
 * handler with a control source, and turns the exit code into a Status. A signal handler only
 * writes one byte to a pipe; a thread reads it and calls the deliver function in ordinary context.
 * Status goes the other way, as text datagrams to the socket named in the environment.
 */
#include "platform/service.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace vc::platform {
namespace {

constexpr std::string_view kUnitCgroupEnd = "/vellumcast.service";

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The last line of /proc/self/cgroup ends in the unit's name when the
// service manager started this process as that unit.
bool in_unit_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last.ends_with(kUnitCgroupEnd);
}

int wake_fd = -1;  // the control pipe's write end, for the signal handler

void on_control_signal(int sig) {
  // The signal can interrupt code between a failing call and its look at errno, so the value is
  // put back after the write.
  const int saved = errno;
  const char c = sig == SIGUSR1 ? 'u' : 't';
  (void)!::write(wake_fd, &c, 1);
  errno = saved;
}

// Control by signals (SIGTERM stops, SIGUSR1 asks for another port), status
// by datagrams to the manager's notify socket.
class SignalControl final : public ControlSource {
 public:
  SignalControl() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read_ = p[0];
      write_ = p[1];
    }
    if (::pipe2(p, O_CLOEXEC) == 0) {
      quit_r_ = p[0];
      quit_w_ = p[1];
    }
  }
  ~SignalControl() override {
    // The thread exists only once start has run. The byte on the second pipe wakes its poll, and
    // the join also waits for a deliver call still in progress.
    if (thread_.joinable()) {
      (void)!::write(quit_w_, "x", 1);
      thread_.join();
    }
    for (int fd : {read_, quit_r_, quit_w_}) ::close(fd);
    // The write end stays open: a late signal must not write to a reused
    // descriptor.
  }

  void start(std::function<void(uint32_t)> deliver) override {
    // Set before the handlers are installed, since a signal may arrive right after sigaction.
    wake_fd = write_;
    struct sigaction sa {};
    sa.sa_handler = on_control_signal;
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGUSR1, &sa, nullptr);
    thread_ = std::thread([this, deliver = std::move(deliver)] {
      for (;;) {
        pollfd fds[2] = {{read_, POLLIN, 0}, {quit_r_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Quitting is checked first, so control bytes still in the pipe are dropped once the
        // destructor has asked the thread to end.
        if (fds[1].revents != 0) return;
        char c;
        if (::read(read_, &c, 1) == 1) deliver(c == 'u' ? kControlPortSwitch : kControlStop);
      }
    });
  }

  void report(const ServiceStatus& status) override {
    std::string msg;
    switch (status.state) {
      case ServiceState::Running:
        msg = "READY=1";
        break;
      case ServiceState::StopPending:
        msg = "STOPPING=1";
        break;
      // A start in progress has no message of its own; it sends something only when it carries a
      // wait hint.
      case ServiceState::StartPending:
        break;
      case ServiceState::Stopped:
        return;
    }
    // The manager takes microseconds: a hint of 3000 ms while stopping gives "STOPPING=1", a
    // newline and "EXTEND_TIMEOUT_USEC=3000000".
    if (status.wait_hint_ms > 0) {
      if (!msg.empty()) msg += '\n';
      msg += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t(status.wait_hint_ms) * 1000);
    }
    if (!msg.empty()) notify(msg);
  }

 private:
  static void notify(const std::string& msg) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(path);
    if (len >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, path, len);
    // An abstract name starts with a zero byte and is delimited by the address length, not by a
    // terminator, so the length passed to sendto counts exactly the bytes of the path.
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    ::close(fd);
  }

  int read_ = -1, write_ = -1, quit_r_ = -1, quit_w_ = -1;
  std::thread thread_;
};

}  // namespace

bool running_as_service() {
  if (env_set("VELLUMCAST_SYSTEM_ROOT")) return true;
  // Child processes can inherit the socket variable, so it counts only together with the unit's
  // cgroup.
  return env_set("NOTIFY_SOCKET") && in_unit_cgroup();
}

Status run_service_dispatcher(const ServiceHandler& handler) {
  if (!running_as_service())
    return fail(ErrorKind::Unsupported, "the process was not started by a service manager");
  // The inner scope destroys the control source, and so joins its thread, before the exit code is
  // examined.
  auto [specific, code] = [&] {
    SignalControl control;
    return handler(control);
  }();
  if (code != 0)
    return fail(ErrorKind::Internal, "the service ended with exit code " + std::to_string(code) +
                                         (specific ? " (its own)" : ""));
  return ok();
}

std::string service_account_name() {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when the user has no entry, leaving found null; the fixed account
  // name is used then. The name points into buf, so it is returned as a copy.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_name)
    return pw.pw_name;
  return std::string(kServiceAccount);
}

}  // namespace vc::platform

/*
 * Keeps a single tray per user by an flock on instance.lock, and lets later runs talk to that tray
 * over a Unix socket in the same folder. The lock alone decides whether a tray is running; the
 * files may outlive a crash without harm. A tray acquires the lock, then listens, and a thread
 * hands each received line to its callback until the destructor wakes it through a pipe. The other
 * side is the free functions, which probe the lock, send a line and, for a quit, poll until the
 * lock is free.
 */
#include "tray/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/path.h"

namespace vc::tray {
namespace {

using namespace std::chrono_literals;

// The pause between looks both when retrying an open and when waiting for a quit.
constexpr Duration kLookEvery = 50ms;

Error unsafe(const std::string& dir) {
  return Error(ErrorKind::PermissionDenied, "unsafe runtime folder " + dir);
}

// The path and its terminating zero must fit in sun_path. On Linux that is 108 bytes, so 107
// characters pass and 108 are refused instead of being cut to another path.
Result<sockaddr_un> socket_address(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string p = path::join(dir, "control.sock");
  if (p.size() >= sizeof a.sun_path) return fail(Error::invalid("socket path too long: " + p));
  std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
  return a;
}

// Creates the file when missing and does not follow a link in its place. Close-on-exec matters: a
// program started by the tray would otherwise inherit the descriptor and keep the lock held after
// the tray is gone. The file is never deleted, since two trays could then lock two different files
// of the same name.
Result<io::Fd> open_lock(const std::string& dir) {
  const std::string p = path::join(dir, "instance.lock");
  io::Fd fd(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(Error::from_errno(errno, "open " + p));
  return fd;
}

}  // namespace

// Creating comes first and an existing entry is accepted for the moment; the checks then judge
// whatever is there. lstat looks at a link itself, so a link to a good folder fails the folder
// test. Any group or other bit refuses it: 0755 & 077 is 055, not zero.
Status private_dir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno, "create " + dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail(unsafe(dir));
  return ok();
}

Result<std::string> runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = xdg != nullptr && xdg[0] == '/'
                              ? path::join(xdg, "vellumcast-tray")
                              : "/tmp/vellumcast-tray-" + std::to_string(::geteuid());
  TRY(private_dir(dir));
  return dir;
}

// Has three outcomes: an instance, an error, or success with a null pointer when the lock is
// taken, so callers must test both the result and the pointer. The folder must already exist.
Result<std::unique_ptr<Instance>> Instance::acquire(const std::string& dir) {
  io::Fd fd = TRY(open_lock(dir));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unique_ptr<Instance>();
    return fail(Error::from_errno(errno, "lock " + dir));
  }
  return std::unique_ptr<Instance>(new Instance(dir, std::move(fd)));
}

// The thread is joined before the listener is closed, because it polls that descriptor. The join
// also waits for a callback in progress, so the instance must not be destroyed from inside
// on_line.
Instance::~Instance() {
  if (thread_.joinable()) {
    (void)!::write(wake_w_.get(), "x", 1);
    thread_.join();
  }
  // Set only once listen has got through, so an instance that never listened removes no socket.
  // The unlink happens under the lock; after its release the path could already belong to the next
  // tray.
  if (listener_) {
    listener_.reset();
    ::unlink(path::join(dir_, "control.sock").c_str());
  }
  lock_.reset();  // the lock goes last: a waiting -quit returns now
}

// To be called once per instance: assigning a new thread over a running one would end the program.
Status Instance::listen(std::function<void(std::string_view)> on_line) {
  const sockaddr_un a = TRY(socket_address(dir_));
  // Under the lock no tray owns a socket left here.
  ::unlink(a.sun_path);
  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno, "socket"));
  // Made 0600 from the start: no moment in which another user may connect.
  const mode_t old = ::umask(0177);
  // bind creates the socket file with 0777 less the umask: 0777 & ~0177 is 0600. errno is saved
  // before another call can change it.
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0) return fail(Error::from_errno(bind_errno, std::string("bind ") + a.sun_path));
  if (::listen(fd.get(), 8) != 0) return fail(Error::from_errno(errno, "listen"));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  wake_r_.reset(p[0]);
  wake_w_.reset(p[1]);
  // The members are in place before the thread starts, as serve reads them without a lock.
  listener_ = std::move(fd);
  on_line_ = std::move(on_line);
  thread_ = std::thread([this] { serve(); });
  return ok();
}

// Serves one peer at a time, so a slow callback holds up the next peer. A wake byte is looked at
// before any waiting connection, so shutting down takes precedence.
void Instance::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_r_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    io::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's uid, so the peer cannot choose it. On a mismatch the
    // connection closes unread as peer goes out of scope.
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid())
      continue;
    // One short line; a peer that sends nothing gets a second at most.
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    (void)::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Reading ends at a newline, at 64 characters, at end of stream or on a timeout. The callback
    // gets whatever has arrived, possibly an empty line, as a view that is valid only during the
    // call.
    std::string line;
    char c;
    while (line.size() < 64 && ::read(peer.get(), &c, 1) == 1 && c != '\n') line += c;
    if (on_line_) on_line_(line);
  }
}

// Probes by trying to take the lock: success means nobody had it. A lock file that cannot be
// opened counts as no tray.
bool running(const std::string& dir) {
  auto fd = open_lock(dir);
  if (!fd) return false;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return false;  // released with fd
  return errno == EWOULDBLOCK;
}

// Success means the line was handed to the socket, not that the tray has acted on it. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE that would end the process.
Status send_line(const std::string& dir, std::string_view line) {
  const sockaddr_un a = TRY(socket_address(dir));
  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno, "socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return fail(Error::from_errno(errno, std::string("connect ") + a.sun_path));
  const std::string text = std::string(line) + "\n";
  if (::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return fail(Error::from_errno(errno, "send"));
  return ok();
}

// Tries at least once, even with a retry of zero, and returns the last failure when time is up.
Status send_open(const std::string& dir, Duration retry) {
  const auto until = std::chrono::steady_clock::now() + retry;
  for (;;) {
    auto sent = send_line(dir, "open");
    if (sent || std::chrono::steady_clock::now() >= until) return sent;
    // The first tray holds the lock but is still setting up its socket.
    std::this_thread::sleep_for(kLookEvery);
  }
}

// A failed send ends this at once, without the retries of send_open. In the loop the lock is
// looked at before the clock, so a tray that lets go just at the limit still counts as success.
Status quit_existing(const std::string& dir, Duration limit) {
  if (!running(dir)) return ok();
  TRY(send_line(dir, "quit"));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (running(dir)) {
    if (std::chrono::steady_clock::now() >= until)
      return fail(Error(ErrorKind::Timeout, "VellumCast did not finish shutting down"));
    std::this_thread::sleep_for(kLookEvery);
  }
  return ok();
}

}  // namespace vc::tray

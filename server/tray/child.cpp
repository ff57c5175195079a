#include "tray/child.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace vc::tray {
namespace {

Result<std::pair<io::Fd, io::Fd>> make_pipe() {
  int p[2];
  // Close-on-exec both ends: the child gets its own copy of its end, and
  // no other child may inherit the writing end (an inherited writer would
  // keep the server from ever seeing its input end).
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  return std::pair{io::Fd(p[0]), io::Fd(p[1])};
}

}  // namespace

Result<std::unique_ptr<ServerChild>> ServerChild::start(ChildSpec spec) {
  auto [in_r, in_w] = TRY(make_pipe());
  auto [out_r, out_w] = TRY(make_pipe());
  auto p = platform::Process::spawn({.program = spec.executable,
                                     .args = spec.args,
                                     .dir = spec.dir,
                                     .stdin_fd = in_r.get(),
                                     .stdout_fd = out_w.get(),
                                     .stderr_fd = out_w.get(),
                                     .env = spec.env});
  if (!p) return fail(std::move(p).error());
  // Our copies of the child's ends go, so its exit ends the output copy.
  in_r.reset();
  out_w.reset();
  return std::unique_ptr<ServerChild>(
      new ServerChild(std::move(*p), std::move(in_w), std::move(out_r), std::move(spec)));
}

ServerChild::ServerChild(platform::Process p, io::Fd input, io::Fd output, ChildSpec spec)
    : process_(std::move(p)), spec_(std::move(spec)), input_(std::move(input)) {
  copier_ = std::thread([this, fd = std::move(output)] {
    std::array<char, 16384> buf;
    for (;;) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A failed write (a full disk) drops these bytes; the copy goes on
      // so the child never blocks on a full pipe.
      if (spec_.output != nullptr) (void)spec_.output->write(std::string_view(buf.data(), n));
    }
  });
  waiter_ = std::thread([this] {
    const platform::ExitStatus st = process_.wait();
    {
      std::lock_guard lock(end_mu_);
      end_ = st;
    }
    end_cv_.notify_all();
    if (spec_.on_end) spec_.on_end();
  });
}

ServerChild::~ServerChild() {
  close();
}

std::optional<platform::ExitStatus> ServerChild::ended() const {
  std::lock_guard lock(end_mu_);
  return end_;
}

void ServerChild::close_input() {
  std::lock_guard lock(mu_);
  input_.reset();
}

platform::ExitStatus ServerChild::stop(Duration timeout) {
  close_input();
  std::unique_lock lock(end_mu_);
  if (!end_cv_.wait_for(lock, timeout, [&] { return end_.has_value(); })) {
    lock.unlock();
    process_.kill_group();
    lock.lock();
    end_cv_.wait(lock, [&] { return end_.has_value(); });
  }
  return *end_;
}

void ServerChild::close() {
  if (!ended()) process_.kill_group();
  close_input();
  if (waiter_.joinable()) waiter_.join();
  if (copier_.joinable()) copier_.join();
}

}  // namespace vc::tray

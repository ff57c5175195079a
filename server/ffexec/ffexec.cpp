#include "ffexec/ffexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include "base/path.h"
#include "base/text.h"

namespace vc::ffexec {

size_t Tail::append(std::string_view data) {
  std::lock_guard lk(mu_);
  if (data.size() >= kSize) {
    buf_.assign(data.substr(data.size() - kSize));
  } else {
    if (buf_.size() + data.size() > kSize) buf_.erase(0, buf_.size() + data.size() - kSize);
    buf_.append(data);
  }
  return data.size();
}

std::string Tail::last(size_t n) const {
  std::lock_guard lk(mu_);
  std::string_view v = buf_;
  if (v.size() > n) v.remove_prefix(v.size() - n);
  return std::string(trim(v));
}

std::string ExitError::error() const {
  if (tail.empty()) return fmt::format("{} exited: {}", name, err.text());
  return fmt::format("{} exited: {}: {}", name, err.text(), tail);
}

namespace {

Result<std::pair<io::Fd, io::Fd>> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  return std::pair{io::Fd(p[0]), io::Fd(p[1])};
}

std::string tool_name(std::string_view bin) {
  std::string_view b = path::base(bin);
  // A Windows-style path may arrive from configuration; either separator ends the folder.
  if (auto cut = b.find_last_of('\\'); cut != std::string_view::npos) b.remove_prefix(cut + 1);
  if (b.size() >= 4 && iequals_ascii(b.substr(b.size() - 4), ".exe")) b.remove_suffix(4);
  return std::string(b);
}

// Waits until fd is ready for `events` or the stop descriptor fires;
// false when told to stop.
bool wait_ready(int fd, short events, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (p[1].revents) return false;
    return true;
  }
}

}  // namespace

// The threads that move bytes between the child's pipes and the caller's
// streams. Wait gives them the wait delay after the child ended, then tells
// them to stop through an eventfd they all poll.
struct Cmd::Copier {
  io::Fd stop;
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;                 // guarded by mu
  std::optional<vc::Error> first;  // guarded by mu
  std::vector<std::jthread> threads;

  Copier() : stop(::eventfd(0, EFD_CLOEXEC)) {}

  void done(std::optional<vc::Error> err) {
    std::lock_guard lk(mu);
    if (err && !first) first = std::move(err);
    --pending;
    cv.notify_all();
  }

  // Reads the child's output into sink until the end, a failure or stop.
  void start_reader(io::Fd from, io::Writer* sink) {
    {
      // A copier started earlier may already be finishing under the lock.
      std::lock_guard lk(mu);
      ++pending;
    }
    threads.emplace_back([this, from = std::move(from), sink]() mutable {
      char buf[32768];
      for (;;) {
        if (!wait_ready(from.get(), POLLIN, stop.get())) return done(std::nullopt);
        ssize_t n = ::read(from.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return done(Error::from_errno(errno, "read child output"));
        if (n == 0) return done(std::nullopt);
        if (auto st = sink->write(std::string_view(buf, static_cast<size_t>(n))); !st)
          return done(std::move(st).error());
      }
    });
  }

  // Feeds the caller's reader to the child's input, then closes it.
  void start_writer(io::Reader* src, io::Fd to) {
    {
      // A copier started earlier may already be finishing under the lock.
      std::lock_guard lk(mu);
      ++pending;
    }
    threads.emplace_back([this, src, to = std::move(to)]() mutable {
      // A child that exits without reading its input must not raise SIGPIPE
      // in the server; the write then fails with EPIPE, which is expected.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      ::fcntl(to.get(), F_SETFL, ::fcntl(to.get(), F_GETFL) | O_NONBLOCK);
      char buf[32768];
      for (;;) {
        auto got = src->read(buf);
        if (!got) return done(std::move(got).error());
        if (*got == 0) return done(std::nullopt);
        std::string_view left(buf, *got);
        while (!left.empty()) {
          ssize_t n = ::write(to.get(), left.data(), left.size());
          if (n >= 0) {
            left.remove_prefix(static_cast<size_t>(n));
            continue;
          }
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            if (!wait_ready(to.get(), POLLOUT, stop.get())) return done(std::nullopt);
            continue;
          }
          if (errno == EPIPE) {
            timespec zero{};
            sigtimedwait(&pipe_only, nullptr, &zero);
            return done(std::nullopt);
          }
          return done(Error::from_errno(errno, "write child input"));
        }
      }
    });
  }

  // True when every copier finished within d.
  bool wait_for(std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return pending == 0; });
  }

  void stop_all() {
    uint64_t one = 1;
    ssize_t unused = ::write(stop.get(), &one, sizeof one);
    (void)unused;
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

Cmd::Cmd(const Context& ctx, std::string bin, std::vector<std::string> args)
    : ctx_(ctx), bin_(std::move(bin)), args_(std::move(args)) {}

Cmd::~Cmd() {
  if (started_ && !waited_) {
    proc_->kill_group();
    // Reaps the killed child; nobody is left to read its exit status.
    (void)wait();
  }
}

std::unique_ptr<Cmd> command(const Context& ctx, std::string bin, std::vector<std::string> args) {
  return std::make_unique<Cmd>(ctx, std::move(bin), std::move(args));
}

Result<std::unique_ptr<io::FdReader>> Cmd::stdout_pipe() {
  if (Stdout || stdout_piped_) return fail(Error::invalid("exec: Stdout already set"));
  if (started_) return fail(Error::invalid("exec: StdoutPipe after process started"));
  auto [r, w] = TRY(make_pipe());
  child_stdout_ = std::move(w);
  stdout_piped_ = true;
  return std::make_unique<io::FdReader>(std::move(r));
}

Result<std::unique_ptr<io::FdWriter>> Cmd::stdin_pipe() {
  if (Stdin || stdin_piped_) return fail(Error::invalid("exec: Stdin already set"));
  if (started_) return fail(Error::invalid("exec: StdinPipe after process started"));
  auto [r, w] = TRY(make_pipe());
  child_stdin_ = std::move(r);
  stdin_piped_ = true;
  return std::make_unique<io::FdWriter>(std::move(w));
}

Status Cmd::start() {
  if (started_) return fail(Error::invalid("exec: already started"));
  if (stdout_piped_ && Stdout) return fail(Error::invalid("exec: Stdout already set"));
  if (stdin_piped_ && Stdin) return fail(Error::invalid("exec: Stdin already set"));
  TRY(ctx_.check());

  auto copier = std::make_unique<Copier>();
  if (!copier->stop) return fail(Error::from_errno(errno, "eventfd"));

  platform::ProcessSpec spec;
  spec.program = bin_;
  spec.args = args_;
  spec.dir = dir;
  spec.low_priority = low_priority;

  io::Fd in_r, out_w, err_w;
  io::Fd in_w, out_r, err_r;
  if (Stdin) {
    std::tie(in_r, in_w) = TRY(make_pipe());
  } else if (stdin_piped_) {
    in_r = std::move(child_stdin_);
  }
  if (Stdout) {
    std::tie(out_r, out_w) = TRY(make_pipe());
  } else if (stdout_piped_) {
    out_w = std::move(child_stdout_);
  }
  std::tie(err_r, err_w) = TRY(make_pipe());
  spec.stdin_fd = in_r ? in_r.get() : -1;
  spec.stdout_fd = out_w ? out_w.get() : -1;
  spec.stderr_fd = err_w.get();

  auto proc = platform::Process::spawn(spec);
  // The child holds its own copies now; ours must go, or the readers never
  // see the end of the output.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (!proc) return fail(std::move(proc).error());
  proc_.emplace(std::move(*proc));
  started_ = true;

  copier->start_reader(std::move(err_r), tail_.get());
  if (Stdout) copier->start_reader(std::move(out_r), Stdout);
  if (Stdin) copier->start_writer(Stdin, std::move(in_w));
  copier_ = std::move(copier);

  platform::Process* p = &*proc_;
  cancel_hook_ = ctx_.on_done([p] { p->kill_group(); });
  return ok();
}

Status Cmd::wait() {
  if (!started_) return fail(Error::invalid("exec: not started"));
  if (waited_) return fail(Error::invalid("exec: Wait was already called"));
  waited_ = true;

  platform::ExitStatus st = proc_->wait([this] { return ctx_.done(); });
  cancel_hook_.reset();

  bool drained = copier_->wait_for(kWaitDelay);
  copier_->stop_all();
  std::optional<Error> copy_err;
  {
    std::lock_guard lk(copier_->mu);
    copy_err = copier_->first;
  }

  if (!st.success()) {
    auto detail = std::make_shared<ExitError>();
    detail->name = tool_name(bin_);
    detail->err = st;
    detail->tail = tail_->last(2000);
    std::string msg = detail->error();
    return fail(Error(ErrorKind::Internal, std::move(msg)).with_detail(std::move(detail)));
  }
  if (copy_err) return fail(std::move(*copy_err));
  if (!drained)
    return fail(Error(ErrorKind::Timeout, "exec: wait delay expired before output was drained"));
  return ok();
}

Status Cmd::run() {
  TRY(start());
  return wait();
}

Captured Cmd::output() {
  if (Stdout) return {{}, fail(Error::invalid("exec: Stdout already set"))};
  io::StringWriter buf;
  Stdout = &buf;
  Status st = run();
  Stdout = nullptr;
  return {buf.take(), std::move(st)};
}

std::vector<std::string> ffmpeg_args(const std::vector<std::string>& args) {
  std::vector<std::string> out{"-nostdin", "-hide_banner", "-loglevel", "error"};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

std::string first_line(std::string_view text) {
  text = trim(text);
  if (const size_t nl = text.find_first_of("\r\n"); nl != std::string_view::npos)
    text = text.substr(0, nl);
  return std::string(trim(text));
}

std::string seconds(int64_t milliseconds) {
  // Integer arithmetic, so no value picks up a binary rounding error.
  bool neg = milliseconds < 0;
  uint64_t a = neg ? 0 - static_cast<uint64_t>(milliseconds) : static_cast<uint64_t>(milliseconds);
  return fmt::format("{}{}.{:03}", neg ? "-" : "", a / 1000, a % 1000);
}

bool ran_on_file(const Error& err, std::string_view tail) {
  const ExitError* ee = err.as<ExitError>();
  if (!ee) return false;
  int code = ee->err.code;
  if (code == 126 || code == 127) return false;
  if (tail.find("Too many open files") != std::string_view::npos) return false;
  if (tail.size() >= 12 && tail.starts_with("taskpolicy: ")) return false;
  return true;
}

}  // namespace vc::ffexec

#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/text.h"

extern char** environ;

namespace vc::platform {

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* d = sigdescr_np(signal);
  std::string name = d ? to_lower_ascii(d) : "signal " + std::to_string(signal);
  std::string out = "signal: " + name;
  if (core_dumped) out += " (core dumped)";
  return out;
}

namespace {

bool is_executable_file(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// All children are forked from this one thread. It is never joined: it lives
// as long as the process, which is exactly how long the children's
// parent-death signal must stay armed.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: see above
    return *s;
  }

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    // Detached by design: one spawning thread for the whole process, alive
    // until it exits, since children die when their spawning thread ends.
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    // Signals are for the server's own signal handling, never this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
};

// A descriptor at 3 or above, so the child's dup2 onto 0..2 never clobbers
// another source (the server may run with a standard stream closed).
Result<io::Fd> high_dup(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) return fail(Error::from_errno(errno, "dup"));
  return io::Fd(d);
}

[[noreturn]] void child_fail(int err_fd, int e) {
  ssize_t unused = ::write(err_fd, &e, sizeof e);
  (void)unused;
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_exec(pid_t parent, int err_fd, const int (&std_fds)[3], const char* path,
                             char* const* argv, char* const* envp, const char* dir,
                             bool low_priority, bool detached) {
  auto die = [&](int e) { child_fail(err_fd, e); };
  if (detached) {
    if (::setsid() < 0) die(errno);
  } else {
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
    // The parent may have died between fork and prctl; then no signal comes.
    if (::getppid() != parent) ::_exit(1);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(std_fds[i], i) < 0) die(errno);
  if (err_fd != 3) {
    if (::dup3(err_fd, 3, O_CLOEXEC) < 0) die(errno);
    err_fd = 3;
  }
  ::close_range(4, ~0U, 0);
  if (dir[0] != '\0' && ::chdir(dir) != 0) die(errno);
  // Relative to the server's own niceness: a server already started low
  // never runs its children above itself.
  if (low_priority) (void)::nice(10);
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  child_fail(err_fd, errno);
}

}  // namespace

Result<std::string> look_path(std::string_view name) {
  if (name.empty()) return fail(Error::invalid("exec: no command"));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string path_list = env ? env : "/usr/local/bin:/usr/bin:/bin";
  for (const auto& d : split(path_list, ':')) {
    // Empty and relative entries would run a program from whatever folder
    // the server happens to be in; only absolute folders count.
    if (d.empty() || d.front() != '/') continue;
    std::string candidate = d + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return fail(Error::not_found("exec: " + quote(name) + ": executable file not found in $PATH"));
}

struct Process::State {
  pid_t pid = -1;
  mutable std::mutex mu;
  bool reaped = false;  // guarded by mu
  ExitStatus status;    // guarded by mu; valid once reaped
  std::mutex wait_mu;   // one waiter at a time
};

Result<Process> Process::spawn(const ProcessSpec& spec) {
  std::string path = TRY(look_path(spec.program));

  io::Fd devnull;
  io::Fd fds[3];
  const int given[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (given[i] < 0) {
      if (!devnull) {
        devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devnull) return fail(Error::from_errno(errno, "open /dev/null"));
      }
      fds[i] = TRY(high_dup(devnull.get()));
    } else {
      fds[i] = TRY(high_dup(given[i]));
    }
  }
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  io::Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program);
  for (const auto& a : spec.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = spec.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* const* child_env = spec.env ? envp.data() : environ;
  const int std_fds[3] = {fds[0].get(), fds[1].get(), fds[2].get()};
  const pid_t parent = ::getpid();

  auto forked = Spawner::get().run([&]() -> Result<pid_t> {
    pid_t pid = ::fork();
    if (pid < 0) return fail(Error::from_errno(errno, "fork/exec " + path));
    if (pid == 0)
      child_exec(parent, err_w.get(), std_fds, path.c_str(), argv.data(), child_env,
                 spec.dir.c_str(), spec.low_priority, spec.detached);
    // Also from this side, so a kill of the group never misses a child that
    // has not run its setpgid yet. A detached child makes its own session.
    if (!spec.detached) ::setpgid(pid, pid);
    return pid;
  });
  if (!forked) return fail(std::move(forked).error());
  pid_t pid = *forked;
  err_w.reset();

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(err_r.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_errno) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    Error e = Error::from_errno(child_errno, "fork/exec " + path);
    return fail(std::move(e).with_errno(child_errno));
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  return Process(std::move(state));
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (state_) {
      kill_group();
      wait();
    }
    state_ = std::move(o.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  kill_group();
  wait();
}

pid_t Process::pid() const {
  return state_ ? state_->pid : -1;
}

void Process::kill_group() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  // Until the leader is reaped its pid, and so the group id, cannot be reused.
  if (!state_->reaped) ::kill(-state_->pid, SIGKILL);
}

ExitStatus Process::wait(const std::function<bool()>& kill_rest) {
  std::lock_guard wl(state_->wait_mu);
  {
    std::lock_guard lk(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait for the exit without reaping, so the pid stays ours while the group
  // is still addressed by kill_group from other threads.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  std::lock_guard lk(state_->mu);
  if (kill_rest && kill_rest()) ::kill(-state_->pid, SIGKILL);
  int st = 0;
  pid_t got;
  do {
    got = ::waitpid(state_->pid, &st, 0);
  } while (got < 0 && errno == EINTR);
  ExitStatus es;  // unknown (code -1, no signal) unless the kernel told us
  if (got < 0) {
    // Reaped elsewhere (SIGCHLD ignored): the outcome is unknown, and must
    // not read as success.
  } else if (WIFEXITED(st)) {
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
    es.core_dumped = WCOREDUMP(st);
  }
  state_->status = es;
  state_->reaped = true;
  return es;
}

void lower_thread_priority() {
  // The spawning thread takes the niceness of the thread that starts it,
  // and every child takes the spawning thread's: it must exist before any
  // thread lowers itself. The first thread to get here has not.
  Spawner::get();
  // Linux keeps a niceness per thread; PRIO_PROCESS with a thread id sets it.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(now + 10, 19));
}

}  // namespace vc::platform

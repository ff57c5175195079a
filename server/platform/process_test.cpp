#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::platform {
namespace {

constexpr const char* kHolderFlag = "VC_PROCESS_TEST_HOLDER";

// When this test program is re-executed with the holder flag, it starts a
// long sleep through the platform layer, reports the sleeper's pid on
// standard output and waits to be killed. Runs before the test framework.
[[maybe_unused]] const bool kHolderMode = [] {
  if (!std::getenv(kHolderFlag)) return false;
  auto p = Process::spawn({.program = "sleep", .args = {"60"}});
  if (!p) ::_exit(3);
  std::string line = std::to_string(p->pid()) + "\n";
  if (::write(1, line.data(), line.size()) < 0) ::_exit(4);
  for (;;) ::pause();
}();

constexpr const char* kLoweredFlag = "VC_PROCESS_TEST_LOWERED_FIRST";

// Re-executed with this flag, the program's first child is asked for by a
// thread that lowered its own priority first; the child (nice) prints the
// niceness it runs at. Runs before the test framework.
[[maybe_unused]] const bool kLoweredMode = [] {
  if (!std::getenv(kLoweredFlag)) return false;
  std::thread([] {
    lower_thread_priority();
    auto p = Process::spawn({.program = "nice", .stdout_fd = 1});
    if (!p || p->wait().code != 0) ::_exit(3);
  }).join();
  ::_exit(0);
}();

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// True when the process behind the pidfd ended within the bound.
bool ends_within(int pidfd, int millis) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, millis) == 1;
}

struct Pipe {
  io::Fd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.reset(p[0]);
    w.reset(p[1]);
  }
};

// Runs a program with its standard output captured.
struct Ran {
  ExitStatus status;
  std::string out;
};
Ran run(ProcessSpec spec) {
  Pipe out;
  spec.stdout_fd = out.w.get();
  auto p = Process::spawn(spec);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  if (!p) return {};
  out.w.reset();
  io::FdReader r(std::move(out.r));
  auto text = io::read_all(r);
  return {p->wait(), text.value_or("")};
}

TEST(LookPath, FindsOnPathAndKeepsSlashes) {
  auto sh = look_path("sh");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_EQ(look_path("/no/such/tool").value(), "/no/such/tool");
  // A program in the current folder is not found through an empty or
  // relative PATH entry.
  testing::TempDir tmp;
  ASSERT_TRUE(io::write_file_atomic(tmp.file("vc-local-tool"), "#!/bin/sh\n", 0755));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (":.:" + old_path).c_str(), 1);
  auto local = look_path("vc-local-tool");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_FALSE(local);

  auto missing = look_path("vc-no-such-tool");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message(),
            "exec: \"vc-no-such-tool\": executable file not found in $PATH");
}

TEST(Process, ExitStatusAndItsText) {
  struct Case {
    const char* script;
    int code, signal;
    const char* text;
  };
  static const Case cases[] = {
      {"exit 0", 0, 0, "exit status 0"},
      {"exit 1", 1, 0, "exit status 1"},
      {"exit 127", 127, 0, "exit status 127"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run({.program = "sh", .args = {"-c", c.script}});
    EXPECT_EQ(r.status.code, c.code);
    EXPECT_EQ(r.status.signal, c.signal);
    EXPECT_EQ(r.status.text(), c.text);
    EXPECT_EQ(r.status.success(), c.code == 0);
  }
}

TEST(Process, ArgumentsReachTheProgramLiterally) {
  // No shell sits in between: quotes, globs and substitutions stay text.
  std::vector<std::string> args = {"%s|", "a b", "$(touch /tmp/x)", "*", "'q'", ""};
  auto r = run({.program = "printf", .args = args});
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "a b|$(touch /tmp/x)|*|'q'||");
}

TEST(Process, AGivenEnvironmentIsTheChildsWhole) {
  ::setenv("VC_PROCESS_TEST_INHERITED", "parent", 1);
  auto inherited = run({.program = "sh", .args = {"-c", "echo \"$VC_PROCESS_TEST_INHERITED\""}});
  EXPECT_EQ(inherited.out, "parent\n");
  auto given =
      run({.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1", "B=two words"}});
  ::unsetenv("VC_PROCESS_TEST_INHERITED");
  EXPECT_EQ(given.out, "A=1\nB=two words\n");
}

TEST(Process, ADetachedChildHasItsOwnSessionAndOutlivesDisowning) {
  auto p = Process::spawn({.program = "sleep", .args = {"60"}, .detached = true});
  ASSERT_TRUE(p) << p.error().message();
  const pid_t pid = p->pid();
  ASSERT_TRUE(testing::eventually([&] { return ::getsid(pid) == pid; }));
  EXPECT_NE(::getsid(0), pid);
  io::Fd fd(pidfd_open(pid));
  ASSERT_TRUE(fd);
  p->disown();  // neither killed nor waited for
  EXPECT_FALSE(ends_within(fd.get(), 200));
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(ends_within(fd.get(), 10000));
  int st = 0;
  ::waitpid(pid, &st, 0);
}

TEST(Process, StartFailuresComeBack) {
  testing::TempDir tmp;
  std::string plain = tmp.file("plain.txt");
  ASSERT_TRUE(io::write_file_atomic(plain, "not a program", 0644));
  struct Case {
    ProcessSpec spec;
    ErrorKind kind;
  };
  const Case cases[] = {
      {{.program = "/no/such/program"}, ErrorKind::NotFound},
      {{.program = plain}, ErrorKind::PermissionDenied},
      {{.program = "true", .dir = tmp.file("missing")}, ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec.program + " in " + c.spec.dir);
    auto p = Process::spawn(c.spec);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), c.kind) << p.error().message();
    EXPECT_TRUE(p.error().message().starts_with("fork/exec ")) << p.error().message();
  }
}

TEST(Process, WorkingFolderPriorityAndClosedDescriptors) {
  testing::TempDir tmp;
  auto pwd = run({.program = "pwd", .dir = tmp.path()});
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(pwd.out, std::string(real) + "\n");

  errno = 0;
  int base_nice = ::getpriority(PRIO_PROCESS, 0);
  auto nice = run({.program = "nice", .low_priority = true});
  EXPECT_EQ(nice.out, std::to_string(std::min(base_nice + 10, 19)) + "\n");
  auto normal = run({.program = "nice"});
  EXPECT_EQ(normal.out, std::to_string(base_nice) + "\n");

  // A descriptor the server left inheritable must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  std::string probe =
      "test -e /proc/self/fd/" + std::to_string(leaked) + " && echo open || echo closed";
  auto fds = run({.program = "sh", .args = {"-c", probe}});
  ::close(leaked);
  EXPECT_EQ(fds.out, "closed\n");
}

TEST(Process, KillGroupReachesGrandchildren) {
  // The shell starts a background sleep and reports its pid, then waits.
  Pipe out;
  auto p = Process::spawn(
      {.program = "sh", .args = {"-c", "sleep 60 & echo $!; wait"}, .stdout_fd = out.w.get()});
  ASSERT_TRUE(p) << p.error().message();
  out.w.reset();
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  char buf[64] = {};
  ssize_t n = ::read(out.r.get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t grandchild = std::atoi(buf);
  ASSERT_GT(grandchild, 0);
  io::Fd gfd(pidfd_open(grandchild));
  ASSERT_TRUE(gfd);
  p->kill_group();
  ExitStatus st = p->wait();
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_TRUE(ends_within(gfd.get(), 10000));
  // A second wait gives the same status, and a kill after reaping is harmless.
  p->kill_group();
  EXPECT_EQ(p->wait().signal, SIGKILL);
}

TEST(Process, ChildOutlivesTheThreadThatAskedForIt) {
  pid_t pid = -1;
  std::optional<Process> keep;
  std::thread([&] {
    auto p = Process::spawn({.program = "sleep", .args = {"60"}});
    ASSERT_TRUE(p);
    pid = p->pid();
    keep.emplace(std::move(*p));
  }).join();
  ASSERT_GT(pid, 0);
  io::Fd fd(pidfd_open(pid));
  ASSERT_TRUE(fd);
  // The asking thread is gone; a parent-death signal bound to it would have
  // fired by now.
  EXPECT_FALSE(ends_within(fd.get(), 300));
  keep.reset();  // kills and reaps
  EXPECT_TRUE(ends_within(fd.get(), 10000));
}

// Every child is forked from one thread, which a lowered thread must not be
// the one to start: its niceness would pass to every later child.
TEST(Process, ALoweredThreadsFirstChildRunsAtTheServersPriority) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  errno = 0;
  const int base_nice = ::getpriority(PRIO_PROCESS, 0);
  ::setenv(kLoweredFlag, "1", 1);
  Ran fresh = run({.program = self});
  ::unsetenv(kLoweredFlag);
  EXPECT_EQ(fresh.status.code, 0);
  EXPECT_EQ(fresh.out, std::to_string(base_nice) + "\n");
}

TEST(Process, ChildrenDieWithTheServer) {
  char self[4096];
  ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  ::setenv(kHolderFlag, "1", 1);
  Pipe out;
  auto holder = Process::spawn({.program = self, .stdout_fd = out.w.get()});
  ::unsetenv(kHolderFlag);
  ASSERT_TRUE(holder) << holder.error().message();
  out.w.reset();
  char buf[64] = {};
  ssize_t n = ::read(out.r.get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t sleeper = std::atoi(buf);
  ASSERT_GT(sleeper, 0);
  io::Fd sfd(pidfd_open(sleeper));
  ASSERT_TRUE(sfd);
  EXPECT_FALSE(ends_within(sfd.get(), 0));

  // A forced kill leaves the holder no chance to clean up.
  ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
  EXPECT_EQ(holder->wait().signal, SIGKILL);
  EXPECT_TRUE(ends_within(sfd.get(), 10000)) << "sleep " << sleeper << " outlived its parent";
}

}  // namespace
}  // namespace vc::platform

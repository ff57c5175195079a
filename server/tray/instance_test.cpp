/*
 * Exercises the lock, the socket and the folder checks for real, in temporary folders. Mostly the
 * tray and its caller share one process, which works because flock treats two opens of the same
 * file as rivals even there. Callbacks run on the listener's thread, so results come back through
 * promises or an atomic. Cases that need a second user run only as root.
 */
#include "tray/instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/path.h"
#include "testing/testing.h"

namespace vc::tray {
namespace {

TEST(TrayInstance, OneTrayAUserAndItsLinesReachIt) {
  vc::testing::TempDir tmp;
  const std::string dir = tmp.file("rt");
  // acquire does not create the folder, so this has to come first.
  ASSERT_TRUE(private_dir(dir));
  EXPECT_FALSE(running(dir));
  EXPECT_TRUE(quit_existing(dir));  // no tray: at once

  auto first = Instance::acquire(dir);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(running(dir));
  // A taken lock is a success holding a null pointer, not an error.
  auto second = Instance::acquire(dir);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);

  std::promise<std::string> got;
  // A promise may be set only once, which holds as a single open is sent.
  ASSERT_TRUE((*first)->listen([&](std::string_view line) {
    if (line == "open") got.set_value(std::string(line));
  }));
  struct stat st {};
  // The socket exists as soon as listen returns, so its mode can be checked without waiting.
  ASSERT_EQ(::stat(path::join(dir, "control.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(send_open(dir));
  EXPECT_EQ(got.get_future().get(), "open");

  first->reset();  // the lock and the socket go with it
  EXPECT_FALSE(running(dir));
  EXPECT_FALSE(std::filesystem::exists(path::join(dir, "control.sock")));
}

TEST(TrayInstance, AQuitIsSentAndAwaitedUntilTheLockGoes) {
  vc::testing::TempDir tmp;
  const std::string dir = tmp.file("rt");
  ASSERT_TRUE(private_dir(dir));
  auto inst = Instance::acquire(dir);
  ASSERT_TRUE(inst && *inst);
  std::unique_ptr<Instance> tray = std::move(*inst);
  std::promise<void> quit;
  ASSERT_TRUE(tray->listen([&](std::string_view line) {
    if (line == "quit") quit.set_value();
  }));
  // quit_existing blocks until the lock is free, so it needs a thread of its own while this one
  // plays the tray.
  auto quitting = std::async(std::launch::async, [&] { return quit_existing(dir); });
  // Waiting for the line first proves it was sent. Were the tray dropped earlier, the other thread
  // might find no lock, send nothing, and leave this wait without an end.
  quit.get_future().wait();
  tray.reset();  // as the tray does once it has closed
  auto st = quitting.get();
  EXPECT_TRUE(st) << st.error().message();

  // A tray that never lets go: the wait gives up with the sentence.
  auto stuck = Instance::acquire(dir);
  ASSERT_TRUE(stuck && *stuck);
  ASSERT_TRUE((*stuck)->listen([](std::string_view) {}));
  // The callback ignores the line, so the lock stays held; 200 ms allow about four looks of 50 ms
  // before the wait gives up.
  auto gave_up = quit_existing(dir, std::chrono::milliseconds(200));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().message(), "VellumCast did not finish shutting down");
}

// Each folder breaks one rule: open_dir has group and other bits, link is not itself a folder, and
// theirs has the right mode but another owner.
TEST(TrayInstance, UnsafeRuntimeFoldersAreRefused) {
  vc::testing::TempDir tmp;
  const std::string open_dir = tmp.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, which could turn 0755 into an acceptable 0700; chmod
  // sets it exactly.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  const std::string target = tmp.file("target");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const std::string link = tmp.file("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string theirs = tmp.file("theirs");
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  for (const std::string& d : {open_dir, link, theirs}) {
    if (d == theirs && !root) continue;  // only root can give a folder away
    SCOPED_TRACE(d);
    auto st = private_dir(d);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "unsafe runtime folder " + d);
  }
  // A missing folder is no fault: it is created and then passes the same checks.
  EXPECT_TRUE(private_dir(tmp.file("fresh")));
}

TEST(TrayInstance, AnotherUserCannotReachTheTray) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  vc::testing::TempDir tmp;
  // Opens the outer folder so that the other user gets as far as rt, and the refusal comes from
  // there and not from the temporary folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string dir = tmp.file("rt");
  ASSERT_TRUE(private_dir(dir));
  auto inst = Instance::acquire(dir);
  ASSERT_TRUE(inst && *inst);
  std::atomic<int> lines{0};
  ASSERT_TRUE((*inst)->listen([&](std::string_view) { ++lines; }));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit code 3
    // keeps a failed switch apart from a refused send, which gives 1. _exit leaves the child
    // without running the test program's own cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(send_line(dir, "quit") ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);  // refused
  // The tray's own user still gets through, and only its line arrived.
  ASSERT_TRUE(send_line(dir, "open"));
  ASSERT_TRUE(vc::testing::eventually([&] { return lines.load() == 1; }));
}

}  // namespace
}  // namespace vc::tray

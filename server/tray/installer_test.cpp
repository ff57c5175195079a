/*
 * Checks the two duties of the installer hooks: turning an action word into tray flags and running
 * the tray with them, and noticing a program still running from the install folder. No real
 * session or tray is touched. A fake manager reads session files from a temporary root, a shell
 * script takes the tray's place and leaves its arguments or user id in a file, and a copied sleep
 * program plays the running tray. Some expectations depend on whether the tests run as root, since
 * only root can launch as someone else.
 */
#include "tray/installer.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "tray/entry.h"
#include "tray/flags.h"

namespace vc::tray {
namespace {

namespace fs = std::filesystem;

// The vectors are compared whole, so the order of the flags counts as well as their presence. The
// enable_login value matters for start and startup: startup names one of the two login flags
// either way, while start adds a flag only when it is true.
TEST(TrayInstaller, EachActionRunsTheTrayWithItsFlags) {
  struct Case {
    std::string action;
    bool enable_login;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"stop", false, {"-no-browser", "-quit"}},
      {"start", false, {}},
      {"start", true, {"-enable-login"}},
      {"startup", true, {"-no-browser", "-configure-login", "-enable-login"}},
      {"startup", false, {"-no-browser", "-configure-login", "-disable-login"}},
      {"uninstall", false, {"-no-browser", "-disable-login", "-quit"}},
      {"remove-data", false, {"-no-browser", "-disable-login", "-quit", "-remove-data"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto args = desktop_action_args(c.action, c.enable_login);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, c.args);
  }
  // Words are matched exactly: a capital letter or a trailing space is enough to be refused, and
  // the error quotes the word so that such a space can be seen.
  for (std::string word : {"Stop", "", "start "}) {
    auto bad = desktop_action_args(word, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "unknown desktop action " + quote(word));
  }
  // With both flags set, the idle check wins over the service command.
  Flags f;
  f.check_install_idle = true;
  f.service = "status";
  EXPECT_EQ(mode_of(f), Mode::InstallIdle);
}

// The stand-in manager's sessions: none, root's, or this user's.
class TrayDesktopAction : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ + "/etc/fake-sessions"); }
  // Writes a list with the single session c1 and its details, so each call replaces the session of
  // the call before. Leader is this test process, a pid that surely exists.
  void session(uid_t uid, const std::string& name = "someone") {
    ASSERT_TRUE(io::write_file_atomic(root_ + "/etc/fake-sessions/list", "c1 0 x seat0\n"));
    ASSERT_TRUE(io::write_file_atomic(
        root_ + "/etc/fake-sessions/c1",
        fmt::format("Name={}\nUser={}\nSeat=seat0\nActive=yes\nRemote=no\nType=wayland\n"
                    "Class=user\nLeader={}\n",
                    name, uid, ::getpid())));
  }
  // Puts a script with this body at a fixed path and returns that path. A later call replaces the
  // script, so a caller that already has the path may ignore the result.
  std::string tray(const std::string& body) {
    const std::string file = dir_.file("bin/vellumcast-tray");
    fs::create_directories(fs::path(file).parent_path());
    fs::remove(file);
    EXPECT_TRUE(io::write_file_atomic(file, "#!/bin/sh\n" + body + "\n", 0755));
    return file;
  }
  testing::TempDir dir_;
  std::string root_ = dir_.path() + "/sys";
};

TEST_F(TrayDesktopAction, NobodyARootDesktopOrTheSameUser) {
  const service::System sys = service::System::fake(VC_FAKE_SYSTEMD, root_);
  // The script records its arguments on one line, joined by spaces, and exits with 0 unless CODE
  // is set.
  const std::string exe = tray("echo \"$@\" > " + dir_.file("args") + "\nexit ${CODE:-0}");
  auto none = desktop_action("stop", false, sys, exe);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no signed-in desktop session; start VellumCast from the applications menu");
  // There is still no session here, yet the error is about the word: the action is checked before
  // the session.
  auto unknown = desktop_action("nope", false, sys, exe);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown desktop action \"nope\"");

  // A session of uid 0 is refused for start even when the test itself runs as root.
  session(0);
  auto root = desktop_action("start", false, sys, exe);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(),
            "the desktop session runs as root; refusing to start an administrator server");

  // This process's own user: run directly and waited for.
  session(::geteuid());
  // When the tests run as root this session is uid 0 again, and uninstall must still go through,
  // unlike start above.
  ASSERT_TRUE(desktop_action("uninstall", false, sys, exe));
  EXPECT_EQ(*io::read_file(dir_.file("args")), "-no-browser -disable-login -quit\n");
  // Same path as before, now a tray that fails; its exit code has to appear in the message.
  tray("exit 4");
  auto failed = desktop_action("stop", false, sys, dir_.file("bin/vellumcast-tray"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "desktop action failed (exit 4)");
  // start launches and does not wait; from root it runs as the session's
  // own user.
  const std::string out = dir_.path() + "/out";
  fs::create_directories(out);
  // Root needs a different user to switch to. That user must be able to pass through the temporary
  // folder to reach the script, hence the execute bits, and to create a file in out, hence full
  // permissions there.
  if (::geteuid() == 0) {
    session(65534, "nobody");
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(out, fs::perms::all);
  }
  tray("id -u > " + out + "/started");
  ASSERT_TRUE(desktop_action("start", false, sys, dir_.file("bin/vellumcast-tray")));
  // start returns before the script has finished. The shell creates the file before id writes into
  // it, so the wait is for content and not just for the file.
  ASSERT_TRUE(testing::eventually([&] {
    auto text = io::read_file(out + "/started");
    return text && !text->empty();
  }));
  EXPECT_EQ(*io::read_file(out + "/started"),
            std::to_string(::geteuid() == 0 ? 65534 : ::geteuid()) + "\n");
}

// Uses a real process, because the check is about what is running and not about which files exist.
TEST(TrayInstallIdle, ATrayOfThisFolderStopsTheInstallerOneElsewhereDoesNot) {
  testing::TempDir dir;
  const std::string here = dir.path() + "/opt/vellumcast", elsewhere = dir.path() + "/other";
  fs::create_directories(here);
  fs::create_directories(elsewhere);
  // A running program under the tray's name, in the folder of the install.
  const std::string sleeper = here + "/vellumcast-tray";
  fs::copy_file("/bin/sleep", sleeper);
  fs::permissions(sleeper, fs::perms::owner_all);
  auto proc = platform::Process::spawn({.program = sleeper, .args = {"60"}});
  ASSERT_TRUE(proc);
  // Until the child has executed the program it still carries the test's own name. The kernel
  // keeps 15 characters of a name, and vellumcast-tray is exactly 15, so it appears uncut.
  ASSERT_TRUE(testing::eventually([&] {
    auto comm = io::read_file(fmt::format("/proc/{}/comm", proc->pid()));
    return comm && comm->starts_with("vellumcast-tray");
  }));
  auto busy = check_install_idle(here, ::getpid());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "VellumCast is still running in another signed-in session; quit it there before "
            "continuing");
  // The same process is running, but its program lies outside the folder asked about.
  EXPECT_TRUE(check_install_idle(elsewhere, ::getpid()));
  // The checking process itself is passed over.
  EXPECT_TRUE(check_install_idle(here, proc->pid()));
  // A program replaced by an update still counts.
  fs::remove(sleeper);
  EXPECT_FALSE(check_install_idle(here, ::getpid()));
  // The process must be gone, not merely signalled, before the last check, hence the wait.
  proc->kill_group();
  proc->wait();
  EXPECT_TRUE(check_install_idle(here, ::getpid()));
}

}  // namespace
}  // namespace vc::tray

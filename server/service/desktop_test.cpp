/*
 * Tests the desktop code from the inside out: the parser on plain text, the environment and
 * command builders on fixed values, then whole runs against the program named by VC_FAKE_SYSTEMD
 * with a temporary folder as system root. Those runs need no real session, because the fake
 * loginctl prints files the test has written and the tray is a shell script. The runuser command
 * is compared as a list of words and not executed.
 */
#include "service/desktop.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceDesktop, OnlyTheActiveLocalGraphicalSessionOnSeat0IsTheDesktop) {
  const std::string desktop =
      "Name=ana\nUser=1000\nSeat=seat0\nActive=yes\nRemote=no\nType=wayland\nClass=user\n"
      "Leader=812\n";
  auto s = parse_session("3", desktop);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "3");
  EXPECT_EQ(s->user, "ana");
  EXPECT_EQ(s->uid, 1000u);
  EXPECT_EQ(s->leader, 812);
  struct Case {
    std::string name, from, to;
  };
  // Each case changes one line of a reading that was accepted above, so a refusal can only come
  // from that line.
  for (const Case& c : {Case{"another seat", "Seat=seat0", "Seat=seat1"},
                        Case{"in the background", "Active=yes", "Active=no"},
                        Case{"over the network", "Remote=no", "Remote=yes"},
                        Case{"a text console", "Type=wayland", "Type=tty"},
                        Case{"the greeter", "Class=user", "Class=greeter"},
                        Case{"no user", "User=1000", "User=x"}}) {
    SCOPED_TRACE(c.name);
    std::string show = desktop;
    show.replace(show.find(c.from), c.from.size(), c.to);
    EXPECT_FALSE(parse_session("3", show));
  }
  // The appended line makes Type appear twice; the last value wins, so this is an x11 session and
  // not a second wayland one.
  EXPECT_TRUE(parse_session("4", fmt::format("{}Type=x11\n", desktop)));
}

TEST(ServiceDesktop, AStepAsTheDesktopUserCarriesTheSessionsDisplayAndBus) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs. As a plain C string the text would end after
  // HOME=/home/ana.
  const std::string environ =
      "HOME=/home/ana\0SECRET=x\0DISPLAY=:0\0DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/"
      "bus\0"
      "XDG_RUNTIME_DIR=/run/user/1000"s;
  // The entries follow the order of the environ text, not that of the carried list, with PATH put
  // in front.
  EXPECT_EQ(
      session_environment(environ),
      (std::vector<std::string>{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                "HOME=/home/ana", "DISPLAY=:0",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                                "XDG_RUNTIME_DIR=/run/user/1000"}));
  const DesktopSession s{.id = "3", .user = "ana", .uid = 1000, .leader = 812};
  EXPECT_EQ(desktop_command(s, "/opt/vc/vellumcast-tray", {"-service", "cleanup"}),
            (std::vector<std::string>{"runuser", "-u", "ana", "--", "/opt/vc/vellumcast-tray",
                                      "-service", "cleanup"}));
}

TEST(ServiceDesktop, TheSameUserOrNobodyAtTheDesktopRunsTheStepDirectly) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/sys";
  fs::create_directories(root + "/etc/fake-sessions");
  const System sys = System::fake(VC_FAKE_SYSTEMD, root);
  const std::string server = dir.file("bin/vellumcast-server");
  const std::string tray = dir.file("bin/vellumcast-tray");
  fs::create_directories(dir.path() + "/bin");
  auto tray_does = [&](const std::string& body) {
    fs::remove(tray);
    ASSERT_TRUE(io::write_file_atomic(tray, "#!/bin/sh\n" + body + "\n", 0755));
  };
  // No list file exists yet, so the fake prints nothing and still exits with 0.
  EXPECT_FALSE(desktop_session(sys));
  tray_does("echo \"$@\" > " + dir.file("args"));
  ASSERT_TRUE(run_as_desktop_user(sys, server, {"-service", "cleanup", "-data-dir", "/x y"}));
  EXPECT_EQ(*io::read_file(dir.file("args")), "-service cleanup -data-dir /x y\n");

  // This process's own user at the desktop.
  ASSERT_TRUE(io::write_file_atomic(root + "/etc/fake-sessions/list", "c2 1000 ana seat0 tty2\n"));
  // The uid is taken from User= in this file, not from the list's columns. The list says 1000, yet
  // the session counts as this process's own, whichever uid runs the test.
  ASSERT_TRUE(io::write_file_atomic(
      root + "/etc/fake-sessions/c2",
      fmt::format("Name=me\nUser={}\nSeat=seat0\nActive=yes\nRemote=no\nType=x11\nClass=user\n"
                  "Leader={}\n",
                  ::geteuid(), ::getpid())));
  auto s = desktop_session(sys);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->uid, ::geteuid());
  tray_does("exit 1");
  auto failed = run_as_desktop_user(sys, server, {"-service", "cleanup"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the desktop user's step failed (exit 1)");

  // The prep of the same user is this process's own: no step is run.
  const std::string mine = dir.path() + "/mine";
  fs::create_directories(mine);
  ASSERT_TRUE(io::write_file_atomic(mine + "/tray-port", "27611\n"));
  // The tray script still exits with 1, so a successful prep shows that it was not run; the port
  // comes from the tray-port file in the given folder.
  Prep p;
  ASSERT_TRUE(prepare_as_desktop_user(sys, server, mine, &p));
  EXPECT_EQ(p.port, 27611);
  EXPECT_EQ(p.from, "");
  // With an empty data folder the call fails before prepare is reached.
  auto none = prepare_as_desktop_user(sys, server, "", &p);
  ASSERT_FALSE(none);
}

}  // namespace
}  // namespace vc::service

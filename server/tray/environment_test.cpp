/*
 * Checks what environment() hands to a child and where default_data_dir() points. The environment
 * tests pass an explicit base list, so the variables of the test run do not leak in, and use a
 * temporary folder as the server's to control whether tools are found. The data folder test has to
 * change the real process environment, and puts it back at its end.
 */
#include "tray/environment.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::tray {
namespace {

// Matches the whole entry, so a right name with another value does not count.
bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The empty server folder offers no tools, so the base's ffmpeg path must survive although its
// name is among the overrides, while the two oddly cased entries must go.
TEST(TrayEnvironment, SixOverridesReplaceTheBaseCaseBlind) {
  vc::testing::TempDir bare;
  const std::vector<std::string> base = {"PATH=/usr/bin", "vellumcast_port=1",
                                         "VellumCast_Data_Dir=/old", "HOME=/home/a",
                                         "VELLUMCAST_FFMPEG_PATH=/opt/ffmpeg"};
  const auto env = environment(base, {.data_dir = "/d",
                                      .port = 27587,
                                      .server_dir = bare.path(),
                                      .tray_exe = "/opt/vc/vellumcast-tray"});
  // Comparing the whole list also pins the order, and shows that no VELLUMCAST_FFPROBE_PATH
  // appears when neither the base nor the folder has one.
  EXPECT_EQ(env, (std::vector<std::string>{
                     "PATH=/usr/bin", "HOME=/home/a", "VELLUMCAST_FFMPEG_PATH=/opt/ffmpeg",
                     "VELLUMCAST_EXIT_ON_STDIN_EOF=1", "VELLUMCAST_INSTALL=binary",
                     "VELLUMCAST_DATA_DIR=/d", "VELLUMCAST_PORT=27587"}));
}

// VELLUMCAST_SYSTEM_ROOT is not among the six overrides, so it is dropped by a rule of its own.
TEST(TrayEnvironment, TheChildIsNeverTakenForTheService) {
  vc::testing::TempDir bare;
  const auto env =
      environment(std::vector<std::string>{"PATH=/usr/bin", "VELLUMCAST_SYSTEM_ROOT=/tmp/sys"},
                  {.data_dir = "/d", .port = 1, .server_dir = bare.path(), .tray_exe = "/t"});
  for (const auto& e : env) EXPECT_FALSE(e.starts_with("VELLUMCAST_SYSTEM_ROOT=")) << e;
  EXPECT_EQ(env.front(), "PATH=/usr/bin");
}

TEST(TrayEnvironment, ToolsBesideTheServerAndThePackagedInstall) {
  vc::testing::TempDir dir;
  // The mode matters: environment() takes a tool only if access() grants execute permission.
  for (const char* tool : {"ffmpeg", "ffprobe"})
    ASSERT_TRUE(io::write_file_atomic(dir.file(tool), "#!/bin/sh\n", 0755));
  const auto env = environment(std::vector<std::string>{"VELLUMCAST_FFPROBE_PATH=/x"},
                               {.data_dir = "/d",
                                .port = 1,
                                .server_dir = dir.path(),
                                .tray_exe = "/usr/bin/vellumcast-tray"});
  EXPECT_TRUE(has(env, "VELLUMCAST_FFMPEG_PATH=" + dir.file("ffmpeg")));
  EXPECT_TRUE(has(env, "VELLUMCAST_FFPROBE_PATH=" + dir.file("ffprobe")));
  EXPECT_FALSE(has(env, "VELLUMCAST_FFPROBE_PATH=/x"));
  EXPECT_TRUE(has(env, "VELLUMCAST_INSTALL=deb"));
  // A folder merely starting with /usr is no packaged install.
  const auto other =
      environment(std::vector<std::string>{},
                  {.server_dir = dir.path(), .tray_exe = "/usrlocal/vellumcast-tray"});
  EXPECT_TRUE(has(other, "VELLUMCAST_INSTALL=binary"));
}

TEST(TrayEnvironment, TheDataFolderFollowsTheUsersFolders) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"/x/data", "/home/a", "/x/data/vellumcast"},
      {"relative", "/home/a", "/home/a/.local/share/vellumcast"},
      {nullptr, "/home/a", "/home/a/.local/share/vellumcast"},
      {nullptr, nullptr, ""},
  };
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const char* old_home = std::getenv("HOME");
  // Copied before the loop, because setenv and unsetenv may invalidate the pointers getenv
  // returned.
  const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A null case removes the variable, which is not the same as setting it empty.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto d = default_data_dir();
    if (c.want.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(),
                "the system did not provide a data folder (XDG_DATA_HOME or HOME)");
    } else {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, c.want);
    }
  }
  // The old pointers serve only as a record of whether each variable was set; the values come from
  // the copies.
  old_xdg ? ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace vc::tray

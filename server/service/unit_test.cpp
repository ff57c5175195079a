/*
 * Checks the unit text mostly by writing it and reading it back with parse_unit(), which tests
 * writer and reader against each other. The first test also compares literal lines, so a mistake
 * that both sides share still shows. The device test makes real device nodes in a temporary
 * folder, and another test hands the unit to systemd-analyze; both skip where the machine does not
 * allow it. The tests share no state and can run in any order.
 */
#include "service/unit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/io.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

// After a plain path, the rows bring in characters that unit files treat specially: a space, "%",
// "$", and a quote with a backslash. Only in the "$" row do the two forms escape the path
// differently, since "$" is doubled in command lines alone.
TEST(ServiceUnit, PathsSurviveTheUnitFileRules) {
  struct Case {
    std::string path;
    std::string exec_word;  // as ExecStart writes it
    std::string env_word;   // as Environment writes VELLUMCAST_DATA_DIR
  };
  const Case cases[] = {
      {"/opt/vc/bin", "\"/opt/vc/bin\"", "\"VELLUMCAST_DATA_DIR=/opt/vc/bin\""},
      {"/opt/my media/bin", "\"/opt/my media/bin\"", "\"VELLUMCAST_DATA_DIR=/opt/my media/bin\""},
      {"/opt/100%/bin", "\"/opt/100%%/bin\"", "\"VELLUMCAST_DATA_DIR=/opt/100%%/bin\""},
      {"/opt/$HOME/bin", "\"/opt/$$HOME/bin\"", "\"VELLUMCAST_DATA_DIR=/opt/$HOME/bin\""},
      {"/opt/a\"b\\c", "\"/opt/a\\\"b\\\\c\"", "\"VELLUMCAST_DATA_DIR=/opt/a\\\"b\\\\c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string exe = c.path + "/vellumcast-server";
    // No ffmpeg or ffprobe is expected in /nowhere, so env holds just the data folder, the port
    // and the kind of install.
    const auto env = environment(c.path, "/nowhere", 27600);
    const std::string text = unit_text(exe, env, {.data_dir = c.path});
    // Dropping the closing quote lets the program's name continue the same quoted word:
    // "/opt/vc/bin" becomes "/opt/vc/bin/vellumcast-server".
    const std::string want_exec =
        "ExecStart=" + c.exec_word.substr(0, c.exec_word.size() - 1) + "/vellumcast-server\"\n";
    EXPECT_NE(text.find(want_exec), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=" + c.env_word + "\n"), std::string::npos) << text;
    // What the manager reads back is what was written.
    const UnitKeys keys = parse_unit(text);
    // One word shows that a path with a space was not split, and the assertion stops the test
    // before [0] could read an empty list.
    ASSERT_EQ(keys.at("ExecStart").size(), 1u);
    EXPECT_EQ(keys.at("ExecStart")[0], exe);
    EXPECT_EQ(keys.at("Environment"), env);
    // The data folder comes back without a leading minus, so it is required at start.
    EXPECT_EQ(keys.at("ReadWritePaths"), std::vector<std::string>{c.path});
  }
}

// The name counts restarts: a burst of 3 starts in 86400 seconds is the first start and two more.
TEST(ServiceUnit, TheUnitRunsAsTheAccountAndRestartsTwiceADay) {
  const UnitKeys keys = parse_unit(
      unit_text("/usr/lib/vellumcast/vellumcast-server", {}, {.data_dir = "/var/lib/vellumcast"}));
  const std::pair<std::string, std::string> want[] = {
      {"User", "vellumcast"},
      {"Type", "notify"},
      {"Restart", "on-failure"},
      {"RestartSec", "60"},
      {"StartLimitIntervalSec", "86400"},
      {"StartLimitBurst", "3"},
      {"TimeoutStopSec", "30"},
      {"Wants", "network-online.target"},
      {"After", "network-online.target"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [k, v] : want) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(keys.contains(k));
    // Comparing the whole list also catches a key written twice, which a look at its first value
    // would miss.
    EXPECT_EQ(keys.at(k), std::vector<std::string>{v});
  }
}

// The sandbox: the system read-only (media under /home still readable),
// writes only to the server's folders, no way to gain privileges, and only
// the devices hardware transcoding opens.
TEST(ServiceUnit, TheServerRunsSandboxedWritingOnlyItsOwnFolders) {
  // Each case gives the access, the lines it must produce and the keys that must not appear. The
  // two cases cover both sides of the choice in unit_text() between a private /dev and a list of
  // allowed devices.
  struct Case {
    const char* name;
    UnitAccess access;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    std::vector<std::string> absent;
  } cases[] = {
      {"no hardware",
       {.data_dir = "/var/lib/vellumcast", .writable = {"/srv/transcode", "/media/my tv"}},
       {{"ReadWritePaths", {"/var/lib/vellumcast", "-/srv/transcode", "-/media/my tv"}},
        {"PrivateDevices", {"yes"}}},
       {"DeviceAllow", "DevicePolicy", "Documentation"}},
      {"a GPU and NVIDIA's nodes",
       {.data_dir = "/d", .devices = {"/dev/dri/renderD128", "/dev/nvidia0"}},
       {{"ReadWritePaths", {"/d"}},
        {"DevicePolicy", {"closed"}},
        {"DeviceAllow", {"/dev/dri/renderD128 rw", "/dev/nvidia0 rw"}}},
       {"PrivateDevices", "Documentation"}},
  };
  // These lines must hold in both cases, so allowing a device may not loosen the rest of the
  // sandbox.
  const std::pair<std::string, std::string> always[] = {
      {"Description", "VellumCast server, serving your library before anyone signs in"},
      {"NoNewPrivileges", "yes"},
      {"CapabilityBoundingSet", ""},
      {"PrivateTmp", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "read-only"},
      {"ProtectKernelTunables", "yes"},
      {"ProtectKernelModules", "yes"},
      {"ProtectKernelLogs", "yes"},
      {"ProtectControlGroups", "yes"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"},
      {"RestrictNamespaces", "yes"},
      {"LockPersonality", "yes"},
      {"RestrictRealtime", "yes"},
      {"RestrictSUIDSGID", "yes"},
      {"SystemCallArchitectures", "native"},
      {"SystemCallFilter", "@system-service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitKeys keys = parse_unit(unit_text("/usr/bin/vellumcast-server", {}, c.access));
    for (const auto& [k, v] : always) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(keys.contains(k));
      EXPECT_EQ(keys.at(k), std::vector<std::string>{v});
    }
    for (const auto& [k, v] : c.want) {
      SCOPED_TRACE(k);
      // at() throws on a missing key, so its presence is asserted first and a failure names the
      // key through the trace.
      ASSERT_TRUE(keys.contains(k));
      EXPECT_EQ(keys.at(k), v);
    }
    // PrivateDevices together with DeviceAllow would hide the allowed nodes, so finding the wrong
    // one of the pair is a failure.
    for (const auto& k : c.absent) EXPECT_FALSE(keys.contains(k)) << k;
  }
  // The folders given to write later come in the unit's drop-in.
  const std::string drop_in_text = write_folders_text({"/srv/recordings", "/mnt/100%"});
  // It names the program that has the grant action: the tray, not the server.
  EXPECT_NE(drop_in_text.find("# vellumcast-tray -service grant.\n"), std::string::npos)
      << drop_in_text;
  // "/mnt/100%" is written as "-/mnt/100%%" and comes back with a single "%" and its minus.
  const UnitKeys drop_in = parse_unit(drop_in_text);
  EXPECT_EQ(drop_in.at("ReadWritePaths"),
            (std::vector<std::string>{"-/srv/recordings", "-/mnt/100%"}));
}

// Besides the nodes that should be found, the folder holds near misses: card0 is in dri but is no
// render node, null matches no name, and renderD129 has the right name but is a plain file.
TEST(ServiceUnit, TheDevicesOfHardwareTranscodingAreFoundUnderDev) {
  testing::TempDir dev;
  for (const char* f : {"dri/renderD128", "dri/renderD129", "dri/card0", "nvidiactl", "nvidia0",
                        "mpp_service", "dma_heap/system", "null"})
    std::filesystem::create_directories(std::filesystem::path(dev.file(f)).parent_path());
  // Devices are character files; plain files with the names are not.
  std::ofstream(dev.file("dri/renderD129")) << "";
  bool made = true;
  // Making device nodes takes a privilege that ordinary users lack, so a failure skips the test.
  // The first failure also stops further attempts. The device number does not matter, as
  // hardware_devices() looks only at names and file types.
  for (const char* f : {"dri/renderD128", "dri/card0", "nvidiactl", "nvidia0", "mpp_service",
                        "dma_heap/system", "null"})
    made = made && ::mknod(dev.file(f).c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  if (!made) GTEST_SKIP() << "device files cannot be made here";
  // The order is that of the full paths as strings: dma_heap before dri, and nvidia0 before
  // nvidiactl because "0" sorts before "c".
  EXPECT_EQ(hardware_devices(dev.path()),
            (std::vector<std::string>{dev.file("dma_heap/system"), dev.file("dri/renderD128"),
                                      dev.file("mpp_service"), dev.file("nvidia0"),
                                      dev.file("nvidiactl")}));
  // A missing folder gives an empty list and no exception.
  EXPECT_TRUE(hardware_devices(dev.file("nowhere")).empty());
}

// The tools of the machine's own manager agree the unit is sound and
// well confined (skipped where they are not installed).
TEST(ServiceUnit, SystemdFindsTheUnitValidAndWellConfined) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testing::TempDir dir;
  const std::string unit = dir.file("vellumcast.service");
  // verify also checks that the ExecStart program exists and can be run, so /bin/true takes the
  // server's place.
  ASSERT_TRUE(io::write_file_atomic(
      unit, unit_text("/bin/true", environment(dir.path(), "/nowhere", 27587),
                      {.data_dir = dir.path(), .writable = {"/srv/recordings"}})));
  // What the tool printed, its standard output and the end of its errors.
  const auto run = [&](std::vector<std::string> args) {
    // The exit status is not looked at; the checks below judge the printed text.
    auto cmd = ffexec::command(Context{}, analyze, std::move(args));
    const ffexec::Captured got = cmd->output();
    return got.out + cmd->tail().string();
  };
  const std::string verified = run({"verify", "--man=no", unit});
  // verify may also print complaints about other units it loads, so only output that names this
  // unit counts as a failure.
  EXPECT_EQ(verified.find("vellumcast.service"), std::string::npos) << verified;
  // Offline mode rates the file itself, so the unit need not be installed or loaded in a running
  // manager.
  const std::string rated = run({"security", "--offline=true", "--no-pager", unit});
  const size_t at = rated.find("Overall exposure level for vellumcast.service: ");
  ASSERT_NE(at, std::string::npos) << rated;
  const double exposure = std::strtod(rated.c_str() + at + 48, nullptr);
  EXPECT_GT(exposure, 0.0) << rated;
  EXPECT_LE(exposure, 4.0) << rated;
}

TEST(ServiceUnit, EnvironmentNamesThePlaceOfInstallAndItsOwnTools) {
  // Comparing the whole list fixes the order too, and shows that missing tools leave no line
  // behind.
  const auto bare = environment("/var/lib/vellumcast", "/nowhere/bin", 27587);
  EXPECT_EQ(bare, (std::vector<std::string>{"VELLUMCAST_DATA_DIR=/var/lib/vellumcast",
                                            "VELLUMCAST_PORT=27587", "VELLUMCAST_INSTALL=binary"}));
  const auto packaged = environment("/d", "/usr/lib/vellumcast", 1);
  // The install line comes last whether or not the tools were found, so back() gets it even on a
  // machine that has ffmpeg in that folder.
  EXPECT_EQ(packaged.back(), "VELLUMCAST_INSTALL=deb");
}

}  // namespace
}  // namespace vc::service

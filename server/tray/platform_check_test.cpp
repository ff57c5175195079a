/*
 * Checks the platform rule from release string to written report, and the tray's flag parsing
 * besides. Hosts are made with host_from rather than read from the machine, so the results don't
 * depend on where the tests run. The report test compares the whole file, which fixes key names,
 * key order and indentation for its readers.
 */
#include "tray/platform_check.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"
#include "tray/flags.h"

namespace vc::tray {
namespace {

TEST(TrayPlatform, KernelSixOneOnX64Only) {
  struct Case {
    const char* release;
    const char* machine;
    bool allowed;
  };
  // 7.0.0 catches a rule that compares the minor number alone, and 6.0.19 one that lets the patch
  // level count. The 6.6.0 rows have a new enough kernel, so only the processor can refuse them.
  const Case cases[] = {
      {"6.1.0-13-amd64", "x86_64", true},
      {"6.8.12", "x86_64", true},
      {"7.0.0", "x86_64", true},
      {"6.0.19", "x86_64", false},
      {"5.15.0-91-generic", "x86_64", false},
      {"6.6.0", "aarch64", false},
      {"6.6.0", "riscv64", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + c.machine);
    auto h = host_from(c.release, c.machine);
    ASSERT_TRUE(h);
    EXPECT_EQ(allowed(*h), c.allowed);
    const Report r = inspect(h);
    EXPECT_EQ(r.allowed, c.allowed);
    EXPECT_EQ(r.desktop_supported, c.allowed);
    EXPECT_FALSE(r.ci_only);
    // A reason is present exactly when the host is refused.
    EXPECT_EQ(r.reason.empty(), c.allowed);
  }
  // Parsing and permission are separate: an aarch64 host is read in full although the rule refuses
  // it.
  auto h = host_from("6.1.55-x", "aarch64");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->major, 6u);
  EXPECT_EQ(h->minor, 1u);
  EXPECT_EQ(h->build, 55u);
  EXPECT_EQ(h->native_machine, kMachineArm64);
  EXPECT_EQ(h->product_type, 1);
}

TEST(TrayPlatform, AnUnreadableHostIsRefusedWithWhy) {
  // "garbage" has no leading number, so host_from fails and inspect gets the error instead of a
  // host.
  const Report r = inspect(host_from("garbage", "x86_64"));
  EXPECT_FALSE(r.allowed);
  EXPECT_TRUE(r.reason.starts_with("Could not check this PC: ")) << r.reason;
  EXPECT_TRUE(r.reason.ends_with("\n\n" + std::string(kPlatformReason)));
}

TEST(TrayPlatform, TheReportFile) {
  vc::testing::TempDir dir;
  const std::string p = dir.file("report.json");
  ASSERT_TRUE(write_report(inspect(host_from("6.1.2", "x86_64")), p));
  // reason is missing because it is empty, while ciOnly is written even when false: only reason
  // has the omit option.
  EXPECT_EQ(io::read_file(p).value_or(""),
            "{\n  \"host\": {\n    \"major\": 6,\n    \"minor\": 1,\n    \"build\": 2,\n"
            "    \"productType\": 1,\n    \"nativeMachine\": 34404\n  },\n"
            "  \"desktopSupported\": true,\n  \"ciOnly\": false,\n  \"allowed\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Writing to the same path replaces the first report, and this time the reason appears.
  ASSERT_TRUE(write_report(inspect(host_from("6.0.0", "x86_64")), p));
  EXPECT_NE(io::read_file(p).value_or("").find("\"reason\": \"VellumCast requires Linux 6.1"),
            std::string::npos);
}

TEST(TrayFlags, ParsingAndTheFolderLists) {
  {
    // One dash or two are accepted, and a value may follow as the next argument or after an equals
    // sign. A boolean flag needs no value.
    const Parsed p = parse_flags({"-port", "8080", "--data-dir=/d", "-no-browser", "-quit=false"});
    EXPECT_TRUE(p.error.empty()) << p.error;
    EXPECT_EQ(p.flags.port, 8080);
    EXPECT_EQ(p.flags.data_dir, "/d");
    EXPECT_TRUE(p.flags.no_browser);
    EXPECT_FALSE(p.flags.quit);
  }
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  // The messages are compared in full, so their wording is part of what is tested.
  const Bad bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port", "x"}, "invalid value \"x\" for flag -port: parse error"},
      {{"-quit=maybe"}, "invalid boolean value \"maybe\" for -quit"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.error);
    EXPECT_EQ(parse_flags(b.args).error, b.error);
  }
  EXPECT_TRUE(parse_flags({"-h"}).help);
  // Blanks around a part are trimmed and empty parts dropped, but the space inside "/c d" stays.
  EXPECT_EQ(split_folders(" /a/b | | /c d |"), (std::vector<std::string>{"/a/b", "/c d"}));
  EXPECT_TRUE(split_folders("").empty());
}

}  // namespace
}  // namespace vc::tray

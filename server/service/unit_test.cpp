#include "service/unit.h"

#include <gtest/gtest.h>

namespace vc::service {
namespace {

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
    const auto env = environment(c.path, "/nowhere", 27600);
    const std::string text = unit_text(exe, env);
    const std::string want_exec =
        "ExecStart=" + c.exec_word.substr(0, c.exec_word.size() - 1) + "/vellumcast-server\"\n";
    EXPECT_NE(text.find(want_exec), std::string::npos) << text;
    EXPECT_NE(text.find("Environment=" + c.env_word + "\n"), std::string::npos) << text;
    // What the manager reads back is what was written.
    const UnitKeys keys = parse_unit(text);
    ASSERT_EQ(keys.at("ExecStart").size(), 1u);
    EXPECT_EQ(keys.at("ExecStart")[0], exe);
    EXPECT_EQ(keys.at("Environment"), env);
  }
}

TEST(ServiceUnit, TheUnitRunsAsTheAccountAndRestartsTwiceADay) {
  const UnitKeys keys = parse_unit(unit_text("/usr/lib/vellumcast/vellumcast-server", {}));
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
    EXPECT_EQ(keys.at(k), std::vector<std::string>{v});
  }
}

TEST(ServiceUnit, EnvironmentNamesThePlaceOfInstallAndItsOwnTools) {
  const auto bare = environment("/var/lib/vellumcast", "/nowhere/bin", 27587);
  EXPECT_EQ(bare, (std::vector<std::string>{"VELLUMCAST_DATA_DIR=/var/lib/vellumcast",
                                            "VELLUMCAST_PORT=27587", "VELLUMCAST_INSTALL=binary"}));
  const auto packaged = environment("/d", "/usr/lib/vellumcast", 1);
  EXPECT_EQ(packaged.back(), "VELLUMCAST_INSTALL=deb");
}

}  // namespace
}  // namespace vc::service

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/package_files.h"

namespace vc::playback {
namespace {

// Which of the package's folders each folder's files may include: the
// decision and the container bytes stand alone, commands are built from
// decisions, keyframes read containers, the subtitle converter reads
// containers and decisions, the packager reads files by their keyframes
// for commands' specs, and the VOD play and the manager use everything
// else (the manager makes VOD plays, which run through the manager, so
// those two include each other). Files at the package's root include none
// of them.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"", {}},
      {"decision", {"decision"}},
      {"container", {"container"}},
      {"commands", {"commands", "decision"}},
      {"keyframes", {"keyframes", "container"}},
      {"subtitles", {"subtitles", "container", "decision"}},
      {"packaging", {"packaging", "commands", "container", "decision", "keyframes"}},
      {"vod", {"vod", "packaging", "sessions", "commands", "container", "decision", "keyframes"}},
      {"sessions",
       {"sessions", "vod", "packaging", "commands", "container", "decision", "keyframes"}},
  };
  return rules;
}

// What a folder's tests may include beyond its own rule: the packager's
// tests of whole plays drive it through the manager.
const std::map<std::string, std::set<std::string>>& tests_also() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"packaging", {"vod", "sessions"}},
  };
  return rules;
}

bool is_test(const std::string& relative) {
  const std::string name = std::filesystem::path(relative).filename().string();
  return name.ends_with("_test.cpp") || name.ends_with("_testing.h");
}

TEST(Folders, LowerFoldersNeverIncludeHigherOnes) {
  const std::regex include(R"re(^\s*#\s*include\s*"playback/([a-z_]+)/)re");
  const auto files = testing::package_files("playback");
  ASSERT_FALSE(files.empty());
  for (const testing::PackageFile& f : files) {
    auto rule = allowed().find(f.folder);
    ASSERT_NE(rule, allowed().end()) << "a folder without a rule: " << f.folder;
    std::set<std::string> may = rule->second;
    if (auto extra = tests_also().find(f.folder);
        extra != tests_also().end() && is_test(f.relative))
      may.insert(extra->second.begin(), extra->second.end());
    for (const std::string& line : f.lines) {
      std::smatch m;
      if (std::regex_search(line, m, include)) {
        EXPECT_TRUE(may.contains(m[1].str())) << f.relative << " includes playback/" << m[1].str();
      }
    }
  }
}

}  // namespace
}  // namespace vc::playback

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;

// Which of the package's folders each folder's files may include: the
// decision and the container bytes stand alone, commands are built from
// decisions, keyframes read containers, the subtitle converter reads
// containers and decisions, and sessions use everything else. Files
// at the package's root include none of them.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"", {}},
      {"decision", {"decision"}},
      {"container", {"container"}},
      {"commands", {"commands", "decision"}},
      {"keyframes", {"keyframes", "container"}},
      {"subtitles", {"subtitles", "container", "decision"}},
      {"packaging",
       {"packaging", "vod", "sessions", "commands", "container", "decision", "keyframes"}},
      {"vod", {"vod", "packaging", "sessions", "commands", "container", "decision", "keyframes"}},
      {"sessions",
       {"sessions", "vod", "packaging", "commands", "container", "decision", "keyframes"}},
  };
  return rules;
}

TEST(Folders, LowerFoldersNeverIncludeHigherOnes) {
  const fs::path root = fs::path(testing::source_dir()) / "server" / "playback";
  const std::regex include(R"re(^\s*#\s*include\s*"playback/([a-z_]+)/)re");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    const std::string folder = entry.path().parent_path() == root
                                   ? std::string()
                                   : entry.path().parent_path().filename().string();
    auto rule = allowed().find(folder);
    ASSERT_NE(rule, allowed().end()) << "a folder without a rule: " << folder;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (std::regex_search(line, m, include))
        EXPECT_TRUE(rule->second.contains(m[1].str()))
            << fs::relative(entry.path(), root).string() << " includes playback/" << m[1].str();
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vc::playback

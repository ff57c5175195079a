#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/testing.h"

namespace vc::aiviewing {
namespace {

namespace fs = std::filesystem;

// Which of the package's folders each folder's files may include: a
// feature reads the shared pieces at the root and its own folder, never
// another feature's; the root includes no feature.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"", {}},
      {"recap", {"recap"}},
      {"scene", {"scene"}},
      {"tonight", {"tonight"}},
  };
  return rules;
}

// The package sits below the API: neither its features nor its tests
// include anything of server/api/, so they build and run without the frame.
TEST(Folders, NoFileIncludesTheApiAndFeaturesStayInTheirFolders) {
  const fs::path root = fs::path(testing::source_dir()) / "server" / "aiviewing";
  const std::regex api(R"re(^\s*#\s*include\s*"api/)re");
  const std::regex own(R"re(^\s*#\s*include\s*"aiviewing/([a-z_]+)/)re");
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
    const std::string rel = fs::relative(entry.path(), root).string();
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_FALSE(std::regex_search(line, api)) << rel << ": " << line;
      std::smatch m;
      if (std::regex_search(line, m, own))
        EXPECT_TRUE(rule->second.contains(m[1].str()))
            << rel << " includes aiviewing/" << m[1].str();
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace vc::aiviewing

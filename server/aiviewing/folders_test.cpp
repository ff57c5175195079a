#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/package_files.h"

namespace vc::aiviewing {
namespace {

// Which of the package's folders each folder's files may include: a
// feature reads the shared pieces at the root and its own folder, never
// another feature's; the root includes no feature.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"", {}},
      {"ask", {"ask"}},
      {"recap", {"recap"}},
      {"scene", {"scene"}},
      {"tonight", {"tonight"}},
  };
  return rules;
}

// The package sits below the API: neither its features nor its tests
// include anything of server/api/, so they build and run without the frame.
TEST(Folders, NoFileIncludesTheApiAndFeaturesStayInTheirFolders) {
  const std::regex api(R"re(^\s*#\s*include\s*"api/)re");
  const std::regex own(R"re(^\s*#\s*include\s*"aiviewing/([a-z_]+)/)re");
  const auto files = testing::package_files("aiviewing");
  ASSERT_FALSE(files.empty());
  for (const testing::PackageFile& f : files) {
    auto rule = allowed().find(f.folder);
    ASSERT_NE(rule, allowed().end()) << "a folder without a rule: " << f.folder;
    for (const std::string& line : f.lines) {
      EXPECT_FALSE(std::regex_search(line, api)) << f.relative << ": " << line;
      std::smatch m;
      if (std::regex_search(line, m, own)) {
        EXPECT_TRUE(rule->second.contains(m[1].str()))
            << f.relative << " includes aiviewing/" << m[1].str();
      }
    }
  }
}

}  // namespace
}  // namespace vc::aiviewing

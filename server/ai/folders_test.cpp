#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/package_files.h"

namespace vc::ai {
namespace {

// Which of the package's folders each folder's files may include: what
// features see (the top) includes none of them, the key store stands
// alone, the providers carry keys, and the gateway uses both. The fake
// model server at the top is test support and speaks as the providers do.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::map<std::string, std::set<std::string>> rules = {
      {"", {}},
      {"keystore", {"keystore"}},
      {"provider", {"provider", "keystore"}},
      {"core", {"core", "provider", "keystore"}},
  };
  return rules;
}

// Test support beside the vocabulary, outside the library.
const std::set<std::string> kTestSupport = {"fake_models.cpp", "fake_models.h",
                                            "fake_models_main.cpp", "fake_models_test.cpp"};

TEST(Folders, TheVocabularyIncludesNoFolder) {
  const std::regex include(R"re(^\s*#\s*include\s*"ai/([a-z_]+)/)re");
  int files = 0;
  for (const testing::PackageFile& f : testing::package_files("ai")) {
    if (kTestSupport.contains(std::filesystem::path(f.relative).filename().string())) continue;
    auto rule = allowed().find(f.folder);
    ASSERT_NE(rule, allowed().end()) << "a folder without a rule: " << f.folder;
    ++files;
    for (const std::string& line : f.lines) {
      std::smatch m;
      if (std::regex_search(line, m, include)) {
        EXPECT_TRUE(rule->second.contains(m[1].str()))
            << f.relative << " includes ai/" << m[1].str();
      }
    }
  }
  EXPECT_GT(files, 5);
}

}  // namespace
}  // namespace vc::ai

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "testing/testing.h"

namespace vc::ai {
namespace {

namespace fs = std::filesystem;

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
  const fs::path root = fs::path(testing::source_dir()) / "server" / "ai";
  const std::regex include(R"re(^\s*#\s*include\s*"ai/([a-z_]+)/)re");
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    if (kTestSupport.contains(entry.path().filename().string())) continue;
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
            << fs::relative(entry.path(), root).string() << " includes ai/" << m[1].str();
    }
  }
  EXPECT_GT(files, 5);
}

}  // namespace
}  // namespace vc::ai

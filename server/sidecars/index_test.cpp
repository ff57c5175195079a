/*
 * Checks the extension rules on plain names, then takes one index through storing, reading back
 * and refreshing from a real temporary folder. The last part calls the free functions with a null
 * index.
 */
#include "sidecars/index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/testing.h"

namespace vc::sidecars {
namespace {

TEST(IsSubtitle, Names) {
  struct Case {
    std::string_view name;
    bool want;
  };
  // "srt" has no dot, so the whole name is not taken for an extension.
  const Case cases[] = {{"Film.en.SRT", true},   {"Film.forced.vtt", true}, {"a.ssa", true},
                        {"Film.sub", false},     {"Film.idx", false},       {"srt", false},
                        {"subs.d/readme", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_subtitle(c.name), c.want);
  }
  EXPECT_EQ(codec_for("a.SSA"), "ass");
}

TEST(Index, SetNamesRefresh) {
  Index idx;
  // Stored with a trailing slash and read without one: both clean to the same key. The video is
  // dropped and "de" sorts before "en".
  idx.set("/m/Film/", {"Film.mkv", "Film.en.srt", "Film.de.ass"});
  auto [found, known] = idx.names("/m/Film");
  EXPECT_TRUE(known);
  EXPECT_EQ(found, (std::vector<std::string>{"Film.de.ass", "Film.en.srt"}));
  idx.set("/m/Empty", {"a.mkv"});
  EXPECT_EQ(idx.names("/m/Empty"), (std::pair<std::vector<std::string>, bool>{{}, true}));
  EXPECT_FALSE(idx.names("/m/Other").second);

  vc::testing::TempDir dir;
  const std::string sub = dir.file("Show");
  std::filesystem::create_directories(sub + "/inner.srt");  // a folder, not a file
  std::ofstream(sub + "/x.srt") << "1";
  idx.refresh(sub);
  EXPECT_EQ(idx.names(sub).first, (std::vector<std::string>{"x.srt"}));
  // With the folder gone, refresh must erase the names it stored just before.
  std::filesystem::remove_all(sub);
  idx.refresh(sub);
  EXPECT_FALSE(idx.names(sub).second);

  // An absent index is harmless.
  set(nullptr, "/m", {"a.srt"});
  refresh(nullptr, "/m");
  EXPECT_FALSE(sidecars::names(nullptr, "/m").second);
}

}  // namespace
}  // namespace vc::sidecars

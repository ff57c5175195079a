/*
 * Checks the path functions in two ways. The pure string functions run over tables of literal
 * paths, and a trace names each row so that a failure shows its input. The suggestion tests build
 * real folders in a temporary directory, because a mapping is offered only when the app's items
 * are found on this disk.
 */
#include "apps/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/testing.h"

namespace vc::apps {
namespace {

// Every input goes through both functions, so a row shows where they differ: outer spaces go in
// both, but only the app key reads "C:\" as a Windows path. The last row turns "e" plus a
// combining accent into the single composed letter; without that, two spellings of one name would
// differ byte for byte.
TEST(Paths, KeysOfAppAndLocalPaths) {
  struct Case {
    std::string_view in, slashed, local;
  };
  const Case cases[] = {
      {"  C:\\Media\\Movies\\  ", "C:/Media/Movies", "C:\\Media\\Movies\\"},
      {"/data/a\\b", "/data/a\\b", "/data/a\\b"},  // not a Windows full path
      {"\\\\nas\\share\\x", "/nas/share/x", "\\\\nas\\share\\x"},
      {"/mnt/media/", "/mnt/media", "/mnt/media"},
      {"/srv//media/./tv/../movies", "/srv/media/movies", "/srv/media/movies"},
      {"/", "/", "/"},
      {"", ".", "."},
      {"/media/Cafe\u0301", "/media/Caf\u00e9", "/media/Caf\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(slashed(c.in), c.slashed);
    EXPECT_EQ(local_key(c.in), c.local);
  }
}

TEST(Paths, InsideAndRoots) {
  struct Case {
    std::string_view folder, path;
    bool inside;
  };
  // "/srv/media2" shares the folder's letters without lying in it, so a bare prefix test would
  // fail here. The ".." row becomes "/srv/secret/x" before it is compared.
  const Case cases[] = {
      {"/srv/media", "/srv/media/Movies/x.mkv", true},
      {"/srv/media/", "/srv/media", true},
      {"/srv/media", "/srv/media2/x", false},
      {"/srv/media", "/srv/Media/x", false},  // case counts
      {"/", "/anything/at/all", true},
      {"/srv/media", "/srv/media/../secret/x", false},
      {"/srv/a", "/srv/a\\b", false},  // "a\b" is one name here, a sibling of "a"
      {"/srv/a\\b", "/srv/a\\b/x.mkv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " holds " + std::string(c.path));
    EXPECT_EQ(inside(c.folder, c.path), c.inside);
  }
  EXPECT_TRUE(inside_any({"/tv", "/srv/media"}, "/srv/media/x"));
  EXPECT_FALSE(inside_any({}, "/srv/media/x"));
  // Both roots hold the file. The longer one wins and comes back as a key, without its final
  // slash.
  EXPECT_EQ(root_key({"/srv/media", "/srv/media/Movies/"}, "/srv/media/Movies/Heat/Heat.mkv"),
            "/srv/media/Movies");
  EXPECT_EQ(root_key({"/tv"}, "/srv/media/x"), "");
}

TEST(Paths, ToLocal) {
  // The order matters: the short "/data" stands before the longer "/data/movies", and the second
  // "/data/movies" must lose to the first. "/films/" ends in a slash to show that the joined path
  // gets no double one.
  const PathMap map = {{"/data", "/srv/media"},
                       {"/data/movies", "/films/"},
                       {"", "/never"},
                       {"D:\\Media", "/srv/win"},
                       {"/data/movies", "/second/of/equal/length"}};
  struct Case {
    PathMap map;
    std::string_view app, local;
  };
  const Case cases[] = {
      {map, "/data/movies/Heat (1995)", "/films/Heat (1995)"},  // the longest wins
      {map, "/data/tv/Lost", "/srv/media/tv/Lost"},
      {map, "/data", "/srv/media"},
      {map, "/data2/x", "/data2/x"},                                 // not under /data: unchanged
      {map, "D:\\Media\\Heat\\Heat.mkv", "/srv/win/Heat/Heat.mkv"},  // a Windows app
      {map, "relative/x", "relative/x"},
      {{{"/", "/srv/all"}}, "/movies/Alien", "/srv/all/movies/Alien"},
      {{{"/data", "/srv/Caf\u00e9"}}, "/data/Cafe\u0301 x", "/srv/Caf\u00e9/Caf\u00e9 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app));
    EXPECT_EQ(to_local(c.map, c.app), c.local);
  }
}

TEST(Paths, SuggestsOnlyFoldersThatHoldTheAppsItems) {
  testing::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string lib = tmp.path() + "/Media";
  fs::create_directories(lib + "/Movies/Heat (1995)");
  fs::create_directories(lib + "/tv/Lost");
  fs::create_directories(lib + "/Empty");
  // These are paths as the app sees them. For the root "/movies" the first leaves "Heat (1995)",
  // which is then looked for below the candidate folder.
  const std::vector<std::string> items = {"/movies/Heat (1995)", "/series/Lost", "/other/x"};

  // The library folder's own name matches the root's (letter case aside).
  auto a = suggest({"/movies"}, {lib + "/Movies"}, items, {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].from, "/movies");
  EXPECT_EQ(a[0].to, lib + "/Movies");

  // Only the parent is a library folder: the root's name below it.
  auto b = suggest({"/tv", "/series"}, {lib}, {"/tv/Lost", "/series/Lost"}, {});
  ASSERT_EQ(b.size(), 1u) << "no /srv/…/series folder exists";
  EXPECT_EQ(b[0].from, "/tv");
  EXPECT_EQ(b[0].to, lib + "/tv");

  // A root mapped into a library already needs nothing; a folder without
  // the items is no suggestion.
  EXPECT_TRUE(
      suggest({"/movies"}, {lib + "/Movies"}, items, {{"/movies", lib + "/Movies"}}).empty());
  // The folder exists and its name matches the root, but it has no "Nothing" in it.
  EXPECT_TRUE(suggest({"/empty"}, {lib + "/Empty"}, {"/empty/Nothing"}, {}).empty());
}

TEST(Paths, HoldsItemLooksAtTwentyItemsAtMost) {
  testing::TempDir tmp;
  // The first is the root itself and the second lies elsewhere. If they used up two of the twenty
  // places, "Film 20" would be missed below.
  std::vector<std::string> items = {"/movies", "/elsewhere/skipped"};  // neither counts
  for (int i = 1; i <= 21; ++i) items.push_back("/movies/Film " + std::to_string(i));
  std::filesystem::create_directories(tmp.path() + "/Film 21");
  EXPECT_FALSE(holds_item("/movies", tmp.path(), items)) << "the 21st is never looked at";
  std::filesystem::create_directories(tmp.path() + "/Film 20");
  EXPECT_TRUE(holds_item("/movies", tmp.path(), items));
  // A file of the same name is not a folder.
  testing::TempDir other;
  std::FILE* f = std::fopen((other.path() + "/Film 1").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(holds_item("/movies", other.path(), {"/movies/Film 1"}));
}

}  // namespace
}  // namespace vc::apps

/*
 * Tests the rules that decide what a whole-folder delete may touch. Tables of plain strings drive
 * the checks on shared folders, skipped names and library roots, while the count of unlisted files
 * runs on real files. For those the Unlisted fixture builds a movie folder in a temporary
 * directory, and its tests fill it through put() before they count.
 */
#include "integrations/delete_plans.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "testing/testing.h"

namespace vc::integrations {
namespace {

namespace fs = std::filesystem;

TEST(CommonDir, TheDeepestSharedFolderOrNone) {
  struct Case {
    std::vector<std::string> folders;
    std::string want;
  };
  // Folders are compared by whole names, not by characters: "Season 1" and "Season 10" share their
  // first eight characters, yet the answer is their parent, /tv/Show.
  const Case cases[] = {
      {{}, ""},
      {{"/tv/Show/Season 1"}, "/tv/Show/Season 1"},
      {{"/tv/Show/Season 1", "/tv/Show/Season 1/extras"}, "/tv/Show/Season 1"},
      {{"/tv/Show/Season 1", "/tv/Show/Season 2"}, "/tv/Show"},
      {{"/tv/Show/Season 1", "/tv/Show/Season 10"}, "/tv/Show"},
      {{"/tv/a", "/films/b"}, "/"},
      {{"D:/Media/Show/S1", "D:/Media/Show/S2"}, "D:/Media/Show"},
      // No shared ancestor: going up ends at a top that is not "/".
      {{"C:/a", "/b"}, ""},
      {{"C:/a", "D:/a"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.folders, " + ")));
    EXPECT_EQ(common_dir(c.folders), c.want);
  }
}

TEST(Skipped, SystemAndHiddenNames) {
  for (std::string_view name : {".hidden", ".nfo", "@eaDir", "#recycle", "#snapshot", "Thumbs.db",
                                "THUMBS.DB", "Desktop.INI"})
    EXPECT_TRUE(skipped(name)) << name;
  // Case counts for @eaDir and #recycle but not for Thumbs.db, and a longer name such as
  // thumbs.db.bak doesn't match.
  for (std::string_view name : {"movie.mkv", "@eadir", "#Recycle", "recycle", "thumbs.db.bak"})
    EXPECT_FALSE(skipped(name)) << name;
}

TEST(WholeDelete, NeverTakesALibraryRootWithIt) {
  const std::vector<std::string> roots = {"/srv/films", "/srv/more/films"};
  struct Case {
    std::string folder;
    bool keep;
    bool allowed;
  };
  const Case cases[] = {
      {"/srv/films/Alien (1979)", false, true},
      {"/srv/films", false, false},  // the root itself
      {"/srv", false, false},        // a folder holding a root
      {"/srv/more", false, false},
      {"/srv/films", true, true},    // kept in the app: only files go
      {"/srv/filmsX", false, true},  // a sibling whose name extends the root's
      {"", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto st = whole_delete_allowed("Radarr", c.folder, roots, c.keep);
    EXPECT_EQ(st.has_value(), c.allowed);
    // A refusal is compared word for word, so a change to its text has to be made here too.
    if (!st) {
      EXPECT_EQ(st.error().message(),
                "Radarr keeps this title in the library's own folder; delete it with keep or in "
                "Radarr");
    }
  }
}

class Unlisted : public ::testing::Test {
 protected:
  void put(const std::string& rel) {
    const fs::path p = fs::path(root()) / rel;
    // Opening an output stream doesn't create missing folders, so the parents are made first; the
    // first call thereby also creates the root.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  std::string root() const { return dir_.file("Movie (1999)"); }
  vc::testing::TempDir dir_;
  vc::testing::TempDir outside_;
};

TEST_F(Unlisted, CountsOnlyRegularFilesTheAppDoesNotList) {
  put("Movie (1999).mkv");
  put("Movie (1999).nfo");
  put("Subs/Movie.en.srt");
  put("Extras/Interview.mkv");
  put(".hidden/secret.mkv");
  put("@eaDir/Movie (1999).mkv/SYNOFILE_THUMB.jpg");
  put("#recycle/old.mkv");
  put("Thumbs.db");
  put("THUMBS.DB.keep");  // not a skipped name
  // A link out of the folder is neither followed nor counted.
  std::ofstream(outside_.file("far.mkv")) << "x";
  fs::create_directory_symlink(outside_.path(), fs::path(root()) / "elsewhere");
  fs::create_symlink(outside_.file("far.mkv"), fs::path(root()) / "link.mkv");

  const std::set<std::string> listed = {"Movie (1999).mkv", "Subs/Movie.en.srt"};
  EXPECT_EQ(unlisted(root(), listed, false), 3);  // the .nfo, the interview, THUMBS.DB.keep
  EXPECT_EQ(unlisted(root(), listed, true), 1);   // the interview alone
  // With nothing listed the movie itself counts beside the interview; the .nfo, the subtitle and
  // THUMBS.DB.keep stay out because the last argument is true.
  EXPECT_EQ(unlisted(root(), {}, true), 2);
  EXPECT_EQ(unlisted(dir_.file("none"), listed, false), 0);
}

TEST_F(Unlisted, StopsAfterTheWalkLimit) {
  // Fifty files past the limit make sure that the limit ends the walk, not the end of the folder.
  for (int i = 0; i < kWalkLimit + 50; ++i) put(fmt::format("f{:05}.txt", i));
  EXPECT_EQ(unlisted(root(), {}, false), kWalkLimit);
  // The expected count is one lower, so a listed file still uses up a place in the walk though it
  // isn't counted.
  EXPECT_EQ(unlisted(root(), {"f00000.txt"}, false), kWalkLimit - 1);
}

}  // namespace
}  // namespace vc::integrations

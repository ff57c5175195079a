/*
 * Tests how library folders relate to paths, how libraries are seeded from the configured folders
 * and how a drive map rewrites stored paths. The path helpers are checked with tables and no
 * database. The other tests run against a catalogue database and real folders in a temporary
 * directory, and read the captured log to see which warning was given. Seeding and the drive map
 * both leave a state behind (a setting, a deleted file), so those tests call the function again to
 * see what the second run does.
 */
#include "library/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "cmd/server/test_log.h"
#include "db/catalogue_test_db.h"

namespace vc::library {
namespace {

namespace fs = std::filesystem;

// An ok with an empty rest means the path is the root itself, which is why ok is checked apart
// from rest. The rows also pin that a match ends at a separator, that case counts, and that a
// trailing slash on the root is accepted but one on an otherwise equal path is not.
TEST(Below, PathsAgainstRoots) {
  struct Case {
    std::string_view root, p, rest;
    bool ok;
  };
  const Case cases[] = {
      {"/m/Movies", "/m/Movies", "", true},
      {"/m/Movies", "/m/Movies2/a.mkv", "", false},
      {"/m/A", "/m/AB", "", false},
      {"/m/Movies/", "/m/Movies/a.mkv", "a.mkv", true},
      {"/", "/a/b.mkv", "a/b.mkv", true},
      {"/m/Movies", "/m/movies/a.mkv", "", false},
      {"/m/Movies", "/m/Movies/", "", false},
      // Composed root, decomposed path: the rest comes back composed.
      {"/m/Caf\xc3\xa9", "/m/Cafe\xcc\x81/Am\xc3\xa9lie.mkv", "Am\xc3\xa9lie.mkv", true},
      {"/m/Cafe\xcc\x81", "/m/Caf\xc3\xa9/x.mkv", "x.mkv", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + std::string(c.p));
    auto r = below(c.root, c.p);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// With nested roots the deepest one that holds the path wins, whatever its place in the list. A
// path under none of them gets the first root, and an empty list gives an empty string.
TEST(RootOf, InnermostThenFirst) {
  const std::vector<std::string> roots = {"/media", "/media/Kids"};
  EXPECT_EQ(root_of(roots, "/media/Kids/Film/f.mkv"), "/media/Kids");
  EXPECT_EQ(root_of(roots, "/media/Film/f.mkv"), "/media");
  EXPECT_EQ(root_of(roots, "/other/f.mkv"), "/media");
  EXPECT_EQ(root_of({}, "/other/f.mkv"), "");
  db::Library lib;
  lib.path = "/media";
  // The library comes back with its path replaced by the root that holds the file.
  EXPECT_EQ(at(lib, roots, "/media/Kids/x.mkv").path, "/media/Kids");
}

// The bounds form a half-open range for comparing paths as bytes: low ends in "/" and high has
// that byte raised by one to "0". "/m/Movies/a.mkv" falls between them, while "/m/MoviesX" sorts
// after "/m/Movies0".
TEST(Range, FolderBounds) {
  struct Case {
    std::string_view folder, low, high;
  };
  const Case cases[] = {
      {"/m/Movies/", "/m/Movies/", "/m/Movies0"},
      {"/m/Movies", "/m/Movies/", "/m/Movies0"},
      {"/", "/", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto [low, high] = range(c.folder);
    EXPECT_EQ(low, c.low);
    EXPECT_EQ(high, c.high);
    // A sibling extending the name lies outside, a child inside.
    const std::string sibling = std::string(c.folder == "/" ? "" : "/m/MoviesX");
    // The root folder "/" has no sibling to try.
    if (!sibling.empty()) {
      EXPECT_FALSE(sibling >= low && sibling < high);
    }
  }
}

// Collects log records for assertions.
struct Logged {
  cmd::testing::TestLogger t;
  // Refers into t, so t must be declared first: members are initialised in the order of their
  // declaration.
  const log::Logger& logger = t.logger;
  std::string text() const {
    std::string all;
    for (const auto& l : t.lines->lines()) all += l + "\n";
    return all;
  }
};

class LibraryDb : public db::testing::CatalogueDb {
 protected:
  // Seeding passes over a folder it finds empty, so by default one file is put in. Parent folders
  // are made too, which lets a name such as "films/Kids" nest.
  std::string dir(std::string_view name, bool with_file = true) {
    const std::string p = tmp_.file(name);
    fs::create_directories(p);
    if (with_file) std::ofstream(p + "/x.mkv") << "x";
    return p;
  }
  // A setting that was never written and a failed read both come back as an empty string.
  std::string seeded() {
    auto v = q_->get_setting(ctx_, "libraries.seeded");
    return v ? *v : "";
  }
  vc::testing::TempDir tmp_;
  Logged log_;
};

TEST_F(LibraryDb, FoldersAndEachFolder) {
  const int64_t a = library("movie", "/m/A");
  ASSERT_TRUE(q_->create_library_folder(ctx_, a, "/m/A2/").has_value());
  // A library whose folder rows are gone answers with its own path.
  const int64_t b = library("tv", "/t/B");
  // The library row stays while its folder rows go, which forces the fallback to the library's own
  // path. The id 0 below marks an entry that has no folder row.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM library_folders WHERE library_id = ?", b).has_value());
  auto lib_b = q_->get_library(ctx_, b);
  ASSERT_TRUE(lib_b.has_value());
  auto fb = folders(ctx_, *q_, *lib_b);
  ASSERT_TRUE(fb.has_value());
  ASSERT_EQ(fb->size(), 1u);
  EXPECT_EQ((*fb)[0].id, 0);
  EXPECT_EQ((*fb)[0].path, "/t/B");

  auto lib_a = q_->get_library(ctx_, a);
  ASSERT_TRUE(lib_a.has_value());
  auto ra = roots(ctx_, *q_, *lib_a);
  ASSERT_TRUE(ra.has_value());
  // roots() drops the trailing slash of "/m/A2/", whereas each_folder() below hands the path back
  // as stored.
  EXPECT_EQ(*ra, (std::vector<std::string>{"/m/A", "/m/A2"}));

  auto each = each_folder(ctx_, *q_);
  ASSERT_TRUE(each.has_value());
  std::vector<std::string> paths;
  for (const auto& l : *each) paths.push_back(std::to_string(l.id) + ":" + l.path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{std::to_string(a) + ":/m/A", std::to_string(a) + ":/m/A2/",
                                      std::to_string(b) + ":/t/B"}));
}

TEST_F(LibraryDb, SeedingCases) {
  struct Case {
    std::string name;
    // Called inside the loop, once per case, and gives the movie folder and the show folder in
    // that order.
    std::function<std::pair<std::string, std::string>()> folders;
    std::vector<std::string> libraries;  // type:path made
    std::string reason;                  // warned reason, if any
    std::string seeded;
  };
  const std::string movies = dir("films"), tv = dir("shows");
  const std::string dots = dir("dots", false);
  // A dot name is the only content, and seeding is expected to treat such a folder as empty.
  std::ofstream(dots + "/.hidden") << "x";
  const std::string file = tmp_.file("plain.txt");
  std::ofstream(file) << "x";
  // Lies inside the films folder, so the "nested" case offers a show folder below the movie
  // folder.
  const std::string nested = dir("films/Kids");
  // The seeded mark follows from whether a library was made. In "not a folder" the show folder
  // still succeeds and the mark is "1"; in "missing" nothing is made and the mark stays unset, so
  // a later start can try again.
  const std::vector<Case> cases = {
      {"both",
       [&] {
         return std::pair{movies, tv};
       },
       {"movie:" + movies, "tv:" + tv},
       "",
       "1"},
      {"both empty",
       [&] {
         return std::pair{std::string(), std::string()};
       },
       {},
       "",
       ""},
      {"only dot names",
       [&] {
         return std::pair{dots, std::string()};
       },
       {},
       "folder is empty",
       ""},
      {"not a folder",
       [&] {
         return std::pair{file, tv};
       },
       {"tv:" + tv},
       "not a folder",
       "1"},
      {"missing",
       [&] {
         return std::pair{tmp_.file("gone"), std::string()};
       },
       {},
       "folder not found",
       ""},
      {"same folder",
       [&] {
         return std::pair{movies, movies};
       },
       {"movie:" + movies},
       "folder overlaps another library's folder",
       "1"},
      {"nested",
       [&] {
         return std::pair{movies, nested};
       },
       {"movie:" + movies},
       "folder overlaps another library's folder",
       "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied because an existing library or a seeded mark from the case before
    // would stop the seeding.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM libraries").has_value());
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM settings").has_value());
    // A fresh log per case, so that a warning from an earlier one can't satisfy the search below.
    Logged log;
    auto [m, t] = c.folders();
    ASSERT_TRUE(ensure_from_config(ctx_, *q_, m, t, log.logger).has_value());
    auto libs = q_->list_libraries(ctx_);
    ASSERT_TRUE(libs.has_value());
    std::vector<std::string> made;
    for (const auto& l : *libs) made.push_back(l.type + ":" + l.path);
    EXPECT_EQ(made, c.libraries);
    EXPECT_EQ(seeded(), c.seeded);
    if (c.reason.empty()) {
      EXPECT_EQ(log.text().find("not added"), std::string::npos) << log.text();
    } else {
      EXPECT_NE(log.text().find("library folder from config not added"), std::string::npos);
      EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
    }
  }
}

TEST_F(LibraryDb, SeedingStopsOnceSeededAndMarksExisting) {
  const std::string movies = dir("films");
  // A library an admin made: nothing created, marked seeded.
  library("tv", "/t/Own");
  ASSERT_TRUE(ensure_from_config(ctx_, *q_, movies, "", log_.logger).has_value());
  // Finding a library already there counts as seeded, even though the configured folder was not
  // added.
  EXPECT_EQ(seeded(), "1");
  EXPECT_EQ(q_->list_libraries(ctx_)->size(), 1u);
  // Seeded: even with no library left nothing is made.
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM libraries").has_value());
  ASSERT_TRUE(ensure_from_config(ctx_, *q_, movies, "", log_.logger).has_value());
  EXPECT_TRUE(q_->list_libraries(ctx_)->empty());
}

TEST_F(LibraryDb, DriveMap) {
  const std::string data = tmp_.file("data");
  fs::create_directories(data);
  const std::string map = data + "/drive-map.json";
  // The drive letter is lower case here and padded in the map as " z: ", so the rewrite has to
  // trim it and match it.
  const int64_t lib = library("movie", "z:/Films");
  file(lib, "z:/Films/a.mkv");
  file(lib, "Y:/Other/b.mkv");
  {
    std::ofstream(map) << R"([{"drive":" z: ","remote":"\\\\nas\\films\\\\"},
      {"drive":"ZZ:","remote":"\\\\nas\\x"},{"drive":"1:","remote":"\\\\nas\\x"},
      {"drive":"Y:","remote":"\\\\"},{"drive":"Y:","remote":"nas\\x"}])";
  }
  ASSERT_TRUE(apply_drive_map(ctx_, *q_, data, log_.logger).has_value());
  // The map is deleted once applied, so the refused entries are not tried again either.
  EXPECT_FALSE(fs::exists(map));
  auto l = q_->get_library(ctx_, lib);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->path, "\\\\nas\\films/Films");
  // An empty low bound and "\x7f" as the high one take in all the ASCII paths stored here.
  auto rows = q_->list_paths_under(ctx_, "", "\x7f");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> paths;
  for (const auto& r : *rows) paths.push_back(r.path);
  // "Y" sorts before the backslash in byte order. The Y: file keeps its path because both entries
  // for that drive were refused.
  EXPECT_EQ(paths, (std::vector<std::string>{"Y:/Other/b.mkv", "\\\\nas\\films/Films/a.mkv"}));
  size_t skipped = 0;
  for (size_t at = 0;
       (at = log_.text().find("drive letter left as it was", at)) != std::string::npos; ++at)
    ++skipped;
  EXPECT_EQ(skipped, 4u);

  // No file: nothing to do.
  EXPECT_TRUE(apply_drive_map(ctx_, *q_, data, log_.logger).has_value());
  // Undecodable: warned and deleted.
  std::ofstream(map) << "not json";
  ASSERT_TRUE(apply_drive_map(ctx_, *q_, data, log_.logger).has_value());
  EXPECT_FALSE(fs::exists(map));
  EXPECT_NE(log_.text().find("drive letters left as they were"), std::string::npos);
  // A failing rewrite keeps the file for the next start.
  ASSERT_TRUE(q_->exec(ctx_,
                       "CREATE TRIGGER no_rewrite BEFORE UPDATE ON media_files "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                  .has_value());
  // Y:/Other/b.mkv still has its drive letter, so this entry has a row to update and runs into the
  // trigger.
  std::ofstream(map) << R"([{"drive":"Y:","remote":"\\\\nas\\y"}])";
  auto st = apply_drive_map(ctx_, *q_, data, log_.logger);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("files on Y:"), std::string::npos) << st.error().message();
  EXPECT_TRUE(fs::exists(map));
}

}  // namespace
}  // namespace vc::library

/*
 * Tests the lexical path rule with a table, then puts one real folder tree through both the
 * validating and the opening function. The fixture lays the tree out in a temporary directory
 * before each test body, so links, pipes and plain files come from the real file system. The table
 * over that tree records two answers per path, because a path can pass validation and still fail
 * to open. The last test covers a root that was never created.
 */
#include "library/library_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::library {
namespace {

TEST(LibraryRelativeTest, LexicalRule) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;  // nullptr: outside
  };
  const Case cases[] = {
      {"/movies", "/movies/a/b.mkv", "a/b.mkv"},
      {"/movies/", "/movies//a/./b.mkv", "a/b.mkv"},
      {"/movies", "/movies", "."},
      {"/movies", "/movies/x/../b.mkv", "b.mkv"},     // ".." that stays below
      {"/movies", "/movies/../etc/passwd", nullptr},  // ".." that climbs out
      {"/movies", "/movies-old/b.mkv", nullptr},      // a sibling extending the name
      {"/movies", "/tv/b.mkv", nullptr},
      {"/movies", "movies/b.mkv", nullptr},  // not absolute
      {"/", "/srv/b.mkv", "srv/b.mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " " + c.path);
    auto rel = library_relative(c.root, c.path);
    if (!c.want) {
      ASSERT_FALSE(rel.has_value());
      EXPECT_TRUE(rel.error().is(kOutsideLibrary));
      EXPECT_EQ(rel.error().message(), "file is outside its library");
    } else {
      ASSERT_TRUE(rel.has_value()) << rel.error().message();
      EXPECT_EQ(*rel, c.want);
    }
  }
}

// A library root holding a file, a folder, a pipe and links pointing in
// and out, beside a file outside it.
class LibraryFilesTest : public ::testing::Test {
 protected:
  // The root has to exist before anything is placed in it, and each step is an ASSERT so that a
  // half-built tree stops the test here.
  void SetUp() override {
    root_ = dir_.file("movies");
    outside_ = dir_.file("secret.txt");
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/Film").c_str(), 0700), 0);
    ASSERT_TRUE(io::write_file_atomic(root_ + "/Film/film.mkv", "film bytes").has_value());
    ASSERT_TRUE(io::write_file_atomic(outside_, "not for players").has_value());
    ASSERT_EQ(::symlink(outside_.c_str(), (root_ + "/leak.mkv").c_str()), 0);
    // A relative target is resolved from the link's own folder, so this one reaches
    // movies/Film/film.mkv and stays below the root.
    ASSERT_EQ(::symlink("Film/film.mkv", (root_ + "/alias.mkv").c_str()), 0);
    // The target is the directory that holds the root, which makes up/secret.txt a second name for
    // the outside file, with the link in the middle of the path.
    ASSERT_EQ(::symlink(dir_.path().c_str(), (root_ + "/up").c_str()), 0);
    // Nothing ever writes to this pipe, so a blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((root_ + "/pipe.mkv").c_str(), 0600), 0);
  }
  vc::testing::TempDir dir_;
  std::string root_, outside_;
};

TEST_F(LibraryFilesTest, OpenAndValidateAgreeOnEveryKindOfPath) {
  enum class Open { Reads, Outside, NotRegular, SystemError };
  struct Case {
    const char* name;
    std::string path;
    bool valid;  // validate_library_path passes
    Open open;
  };
  // The two links leading out pass the lexical check when opened, so the refusal comes from the
  // system call and not as kOutsideLibrary. Validation resolves the links itself and does answer
  // kOutsideLibrary.
  const Case cases[] = {
      {"a file", root_ + "/Film/film.mkv", true, Open::Reads},
      {"a link that stays inside", root_ + "/alias.mkv", true, Open::Reads},
      {"\"..\" out of the root", root_ + "/../secret.txt", false, Open::Outside},
      {"a link leading out", root_ + "/leak.mkv", false, Open::SystemError},
      {"a folder link leading out", root_ + "/up/secret.txt", false, Open::SystemError},
      {"a folder", root_ + "/Film", true, Open::NotRegular},
      {"a named pipe", root_ + "/pipe.mkv", true, Open::NotRegular},
      {"a missing file", root_ + "/gone.mkv", true, Open::SystemError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status v = validate_library_path(root_, c.path);
    EXPECT_EQ(v.has_value(), c.valid) << (v ? "" : v.error().message());
    if (!v) {
      EXPECT_TRUE(v.error().is(kOutsideLibrary)) << v.error().message();
    }

    auto fd = open_library_file(root_, c.path);
    switch (c.open) {
      case Open::Reads: {
        ASSERT_TRUE(fd.has_value()) << fd.error().message();
        char buf[32];
        // "film bytes" is 10 bytes long and the buffer holds 32, so a longer file would show up as
        // a larger count.
        EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 10);
        break;
      }
      case Open::Outside:
        ASSERT_FALSE(fd.has_value());
        EXPECT_TRUE(fd.error().is(kOutsideLibrary));
        break;
      case Open::NotRegular:
        ASSERT_FALSE(fd.has_value());
        EXPECT_TRUE(fd.error().is(kNotRegularFile));
        EXPECT_EQ(fd.error().message(), "media is not a regular file");
        break;
      case Open::SystemError:
        ASSERT_FALSE(fd.has_value());
        // A non-zero errno tells a system failure from the two sentinel errors.
        EXPECT_NE(fd.error().sys_errno(), 0) << fd.error().message();
        EXPECT_NE(fd.error().message().find(c.path), std::string::npos) << fd.error().message();
        break;
    }
  }
}

TEST_F(LibraryFilesTest, AMissingRootPassesTheCheckButCannotBeOpened) {
  const std::string root = dir_.file("unplugged");
  // Validation stops with success once the root can't be resolved, before it looks at the media
  // path.
  EXPECT_TRUE(validate_library_path(root, root + "/a.mkv").has_value());
  auto fd = open_library_file(root, root + "/a.mkv");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().sys_errno(), ENOENT);
}

}  // namespace
}  // namespace vc::library

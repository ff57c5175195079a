/*
 * Runs the removal functions on real folders in a temporary directory, with links placed so that
 * following one would destroy something the test then looks for. The cases cover a full removal
 * with and without a kept entry, a target that is itself a link, and the clean-up that depends on
 * a database file being present. list_tree and remove_new are not exercised here.
 */
#include "service/remove.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::service {
namespace {

namespace fs = std::filesystem;

TEST(ServiceRemove, LinksAreRemovedNeverFollowed) {
  testing::TempDir dir;
  const std::string outside = dir.path() + "/outside";
  const std::string data = dir.path() + "/data";
  fs::create_directories(outside + "/deep");
  ASSERT_TRUE(io::write_file_atomic(outside + "/deep/precious.txt", "keep me"));
  fs::create_directories(data + "/Logs");
  fs::create_directories(data + "/metadata/a");
  ASSERT_TRUE(io::write_file_atomic(data + "/Logs/server.log", "log"));
  ASSERT_TRUE(io::write_file_atomic(data + "/metadata/a/x.jpg", "x"));
  ASSERT_TRUE(io::write_file_atomic(data + "/vellumcast.db", "db"));
  // One link to a folder, deep inside the tree, and one to a file at the top: both must go while
  // the precious file they lead to stays.
  fs::create_directory_symlink(outside, data + "/metadata/a/link");
  fs::create_symlink(outside + "/deep/precious.txt", data + "/file-link");
  // A folder nobody may enter is taken over.
  fs::create_directories(data + "/locked/inner");
  ASSERT_TRUE(io::write_file_atomic(data + "/locked/inner/f", "f"));
  // With no permissions an ordinary user gets EACCES on opening it, which leads remove_at through
  // its chmod and second open.
  fs::permissions(data + "/locked", fs::perms::none);

  // "Logs" is kept whatever the case of the name asked.
  ASSERT_TRUE(force_remove_all(data, "logs"));
  EXPECT_TRUE(fs::exists(data + "/Logs/server.log"));
  EXPECT_FALSE(fs::exists(data + "/metadata"));
  EXPECT_FALSE(fs::exists(data + "/vellumcast.db"));
  EXPECT_FALSE(fs::exists(data + "/locked"));
  // is_symlink looks at the link itself, where exists would follow it to its target.
  EXPECT_FALSE(fs::is_symlink(data + "/file-link"));
  EXPECT_TRUE(fs::exists(outside + "/deep/precious.txt"));

  // Keeping nothing takes the folder too; a missing one is no error.
  ASSERT_TRUE(force_remove_all(data, ""));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_TRUE(force_remove_all(data, ""));
  EXPECT_TRUE(fs::exists(outside + "/deep/precious.txt"));
}

TEST(ServiceRemove, ALinkedFolderIsRefused) {
  testing::TempDir dir;
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(outside);
  ASSERT_TRUE(io::write_file_atomic(outside + "/precious.txt", "keep me"));
  fs::create_directory_symlink(outside, dir.path() + "/data");
  // The final part of the path is the link, so the open with O_NOFOLLOW fails and nothing behind
  // it is listed or removed.
  auto st = force_remove_all(dir.path() + "/data", "");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("is a symbolic link"), std::string::npos);
  EXPECT_TRUE(fs::exists(outside + "/precious.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/data"));
}

TEST(ServiceRemove, CleanupEmptiesOnlyAServersFolderAndKeepsItsLogs) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    bool db;
    bool emptied;
  };
  // Both folders get the same contents apart from the database, so any difference in the outcome
  // comes from that file alone.
  for (const Case& c : {Case{"a server's folder", true, true}, Case{"no database", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string data = dir.path() + "/" + c.name;
    fs::create_directories(data + "/Logs");
    // Differs from "Logs" only in case, and must go: the clean-up compares exactly, unlike
    // force_remove_all. This needs a file system that tells case apart.
    fs::create_directories(data + "/logs");
    fs::create_directories(data + "/metadata");
    ASSERT_TRUE(io::write_file_atomic(data + "/Logs/server.log", "l"));
    ASSERT_TRUE(io::write_file_atomic(data + "/tray-port", "27587\n"));
    if (c.db) {
      ASSERT_TRUE(io::write_file_atomic(data + "/vellumcast.db", "db"));
    }
    // Points at the parent of the folder being emptied, so following it would reach the other
    // case's folder too.
    fs::create_directory_symlink(dir.path(), data + "/up");
    ASSERT_TRUE(cleanup(data));
    EXPECT_TRUE(fs::exists(data + "/Logs/server.log"));
    EXPECT_EQ(fs::exists(data + "/logs"), !c.emptied);
    EXPECT_EQ(fs::exists(data + "/metadata"), !c.emptied);
    EXPECT_EQ(fs::exists(data + "/tray-port"), !c.emptied);
    // False in both cases: the file was either removed or never made.
    EXPECT_EQ(fs::exists(data + "/vellumcast.db"), false);
    EXPECT_EQ(fs::is_symlink(data + "/up"), !c.emptied);
  }
  EXPECT_TRUE(cleanup(""));
  // cleanup passes over an empty path, but remove_server_data called directly reports a folder it
  // cannot open.
  EXPECT_FALSE(remove_server_data(dir.path() + "/missing"));
}

}  // namespace
}  // namespace vc::service

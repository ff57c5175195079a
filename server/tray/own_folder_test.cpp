/*
 * Runs the cleanup once over a temporary folder holding one live folder and a range of lookalikes,
 * then checks path by path what stayed. Dead trays are imitated by plain files, since a lock file
 * that nobody has locked is just what a killed process leaves. At the end the live folder's owner
 * is dropped to see its folder go.
 */
#include "tray/own_folder.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/path.h"
#include "testing/testing.h"

namespace vc::tray {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vellumcast-icons-";

// What a tray killed with SIGKILL leaves: its folder with the icons and
// the lock file that nobody holds any more.
std::string left_by_a_killed_tray(const std::string& tmp, std::string_view suffix, bool with_lock) {
  const std::string dir = path::join(tmp, std::string(kPrefix) + std::string(suffix));
  fs::create_directories(dir);
  std::ofstream(path::join(dir, "vellumcast-tray-light.svg")) << "<svg/>";
  // The temporary stream closes at the end of the statement and never takes a flock, so the lock
  // file exists but is free.
  if (with_lock) std::ofstream(path::join(dir, ".lock")) << "";
  return dir;
}

TEST(OwnFolder, ALaterStartRemovesOnlyTheFoldersNoLiveTrayHolds) {
  testing::TempDir tmp;
  auto live = OwnFolder::create(tmp.path(), kPrefix);
  ASSERT_TRUE(live) << live.error().message();
  const std::string live_dir = (*live)->path();
  EXPECT_TRUE(fs::path(live_dir).filename().string().starts_with(kPrefix));
  // mkdtemp creates the folder with mode 0700.
  EXPECT_EQ(fs::status(live_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  const std::string killed = left_by_a_killed_tray(tmp.path(), "killed", true);
  const std::string older = left_by_a_killed_tray(tmp.path(), "nolock", false);
  const std::string other = path::join(tmp.path(), "vellumcast-switch-abc123");
  fs::create_directories(other);
  const std::string plain = path::join(tmp.path(), std::string(kPrefix) + "file");
  std::ofstream(plain) << "x";
  const std::string link = path::join(tmp.path(), std::string(kPrefix) + "link");
  // The link bears the prefix but points to a folder without it, so the name test passes and only
  // the file type keeps it.
  fs::create_directory_symlink(other, link);
  // Another person's folder, when this test may give one away.
  const std::string theirs = left_by_a_killed_tray(tmp.path(), "theirs", true);
  const bool given_away = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;

  // "killed" and "nolock" go in either case; "theirs" is the third unless root could hand it to
  // another uid.
  EXPECT_EQ(remove_stale_folders(tmp.path(), kPrefix), given_away ? 2 : 3);
  struct Case {
    std::string path;
    bool stays;
  } cases[] = {{live_dir, true}, {killed, false}, {older, false},      {other, true},
               {plain, true},    {link, true},    {theirs, given_away}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // symlink_status doesn't follow the link, so the link itself is what must still exist.
    EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays);
  }
  EXPECT_TRUE(fs::exists(path::join(live_dir, ".lock"))) << "the live folder is untouched";

  // Its owner gone, the live folder goes with it.
  live->reset();
  // The reset above destroys the OwnFolder, not the Result around it, and its destructor removes
  // the folder.
  EXPECT_FALSE(fs::exists(live_dir));
}

}  // namespace
}  // namespace vc::tray

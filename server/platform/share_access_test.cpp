/*
 * Checks the POSIX side of share access on real temporary folders: the codes errors carry, and the
 * modes and ownership left on disk. The access-denied case runs under an unprivileged account; the
 * folder and file case reads modes back with stat instead of relying on the returned status alone.
 */
#include "platform/share_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/testing.h"
#include "testing/unprivileged.h"

namespace vc::platform {
namespace {

TEST(ShareAccess, NetworkSignInIsNotSupportedHere) {
  for (const Status& st : {connect_share("\\\\nas\\media", "bob", "pw"), cancel_share("\\\\nas")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(windows_code(st.error()), kWinNotSupported);
    EXPECT_EQ(st.error().message(), "network sign-in is not available on this system");
    // A caller may wrap the error with more context; the code must still be found beneath it.
    EXPECT_EQ(windows_code(st.error().wrap("share")), kWinNotSupported);
  }
  EXPECT_FALSE(drive_missing("Z:\\Films"));
}

TEST(ShareAccess, TheFolderCheckCarriesCodeFiveOnlyForAccessDenied) {
  testing::TempDir dir;
  EXPECT_TRUE(stat_dir(dir.path()));
  auto missing = stat_dir(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_FALSE(windows_code(missing.error()));
  // Root passes every permission: the closed folder is tried by an account
  // without rights.
  testing::give_to_unprivileged(dir.path());
  const std::string closed = dir.file("closed");
  EXPECT_TRUE(testing::as_unprivileged([&] {
    // The inner folder is what gets checked: mode 0 on its parent stops the path lookup, while a
    // stat of the closed folder itself would need rights only on the folders above it.
    std::filesystem::create_directories(closed + "/inner");
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    auto denied = stat_dir(closed + "/inner");
    ::chmod(closed.c_str(), 0700);
    // The mode is restored first, because a failing ASSERT returns from the lambda and would leave
    // the folder closed.
    ASSERT_FALSE(denied);
    EXPECT_EQ(windows_code(denied.error()), kWinAccessDenied);
  }));
}

TEST(ShareAccess, TheFolderAndFileAreTheServerUsersAlone) {
  testing::TempDir dir;
  // Neither level exists yet, so the parent must be created too.
  const std::string folder = dir.file("a/share-sign-ins");
  ASSERT_TRUE(secure_folder(folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder made wider by someone is narrowed again at the next start.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_TRUE(secure_folder(folder));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // With no umask, a mode of 0600 has to come from the function itself, not from bits the process
  // masks off.
  const mode_t old = ::umask(0);
  auto fd = create_private_file(folder + "/.x.tmp");
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);
  ASSERT_EQ(::stat((folder + "/.x.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Exclusive: a name that exists is refused, a link is not followed.
  EXPECT_FALSE(create_private_file(folder + "/.x.tmp"));
  ASSERT_EQ(::symlink("/tmp/elsewhere", (folder + "/.link.tmp").c_str()), 0);
  EXPECT_FALSE(create_private_file(folder + "/.link.tmp"));
  // A file where the folder should be.
  const std::string file = dir.file("plain");
  auto plain = create_private_file(file);
  ASSERT_TRUE(plain);
  ::close(*plain);
  EXPECT_FALSE(secure_folder(file));
}

}  // namespace
}  // namespace vc::platform

/*
 * Checks disk_space on a fresh temporary folder against a direct statvfs call, and checks that a
 * folder that does not exist gives a NotFound error naming the path.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "testing/testing.h"

namespace vc::platform {
namespace {

TEST(DiskSpace, ReadsTheVolumeOfAFolder) {
  testing::TempDir dir;
  auto got = disk_space(dir.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_GT(got->total, 0u);
  EXPECT_LE(got->available, got->total);
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // f_blocks counts units of f_frsize, not of f_bsize. The available bytes are not compared
  // exactly, since they can move between the two calls.
  EXPECT_EQ(got->total, static_cast<uint64_t>(st.f_blocks) * st.f_frsize);
}

TEST(DiskSpace, MissingFolderIsNotFound) {
  testing::TempDir dir;
  auto got = disk_space(dir.file("missing"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(ErrorKind::NotFound)) << got.error().message();
  EXPECT_NE(got.error().message().find("missing"), std::string::npos);
}

}  // namespace
}  // namespace vc::platform

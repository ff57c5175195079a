/*
 * Exercises the log on real files in temporary folders, with small limits so that a few bytes
 * cause a move. The cases cover what ends up in the current and the older file, a refused move,
 * and the permission bits of both files.
 */
#include "platform/rotating_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::platform {
namespace {

TEST(RotatingLog, MovesAsideAtTheLimitKeepingOneGeneration) {
  vc::testing::TempDir dir;
  const std::string p = dir.file("server.log");
  ASSERT_TRUE(io::write_file_atomic(p + ".1", "older"));
  ASSERT_TRUE(io::write_file_atomic(p, "0123456789"));
  auto log = RotatingLog::open(p, 10);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)->size(), 10);
  ASSERT_TRUE((*log)->write("abc"));  // at the limit: rotate first
  EXPECT_EQ(*io::read_file(p + ".1"), "0123456789");
  EXPECT_EQ(*io::read_file(p), "abc");
  ASSERT_TRUE((*log)->write("defghijklm"));  // below the limit: may pass it once
  EXPECT_EQ(*io::read_file(p), "abcdefghijklm");
  // The file now holds 3 + 10 = 13 bytes, past the limit of 10, so this write moves it aside and
  // replaces the earlier ".1".
  ASSERT_TRUE((*log)->write("n"));
  EXPECT_EQ(*io::read_file(p + ".1"), "abcdefghijklm");
  EXPECT_EQ(*io::read_file(p), "n");
}

TEST(RotatingLog, AFailedMoveKeepsEveryLineAndIsTriedAgain) {
  vc::testing::TempDir dir;
  const std::string p = dir.file("server.log");
  bool refuse = true;
  int tries = 0;
  // The lambda captures by reference, so the test can lift the refusal later while the log keeps
  // using the same function.
  auto log = RotatingLog::open(p, 4, [&](const char* a, const char* b) {
    tries++;
    if (refuse) {
      errno = EACCES;
      return -1;
    }
    return ::rename(a, b);
  });
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->write("1234"));
  ASSERT_TRUE((*log)->write("5"));
  ASSERT_TRUE((*log)->write("6"));
  // The first write found 0 bytes and tried no move; the next two found 4 and 5 against a limit of
  // 4.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(*io::read_file(p), "123456");
  EXPECT_FALSE(std::filesystem::exists(p + ".1"));
  refuse = false;
  ASSERT_TRUE((*log)->write("7"));
  EXPECT_EQ(*io::read_file(p + ".1"), "123456");
  EXPECT_EQ(*io::read_file(p), "7");
}

TEST(RotatingLog, MakesItsFilesWithTheGivenMode) {
  vc::testing::TempDir dir;
  const std::string p = dir.file("server.log");
  // A cleared umask lets the requested 0640 reach the first file unmasked.
  const mode_t old = ::umask(0);
  auto log = RotatingLog::open(p, 2, nullptr, 0640);
  ::umask(old);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->write("abc"));
  ASSERT_TRUE((*log)->write("d"));  // rotated: the new file is made the same way
  for (const std::string& f : {p, p + ".1"}) {
    SCOPED_TRACE(f);
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
}

}  // namespace
}  // namespace vc::platform

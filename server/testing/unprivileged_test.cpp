#include "testing/unprivileged.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "testing/testing.h"

namespace vc::testing {
namespace {

TEST(AsUnprivileged, TheBodyRunsWithoutRootsRights) {
  TempDir dir;
  give_to_unprivileged(dir.path());
  const std::string closed = dir.file("closed");
  ASSERT_EQ(::mkdir(closed.c_str(), 0), 0);
  const uid_t outer = ::geteuid();
  EXPECT_TRUE(as_unprivileged([&] {
    if (outer == 0) {
      EXPECT_EQ(::geteuid(), kUnprivilegedUser);
      EXPECT_EQ(::getegid(), static_cast<gid_t>(kUnprivilegedUser));
      EXPECT_EQ(::getgroups(0, nullptr), 0);
    } else {
      EXPECT_EQ(::geteuid(), outer);
    }
    // A folder nobody may open stays closed to the body, root's test or not.
    const int fd = ::open(closed.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    // The folder given to the user takes the body's files.
    const int made = ::open(dir.file("made").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(made, 0);
    if (made >= 0) ::close(made);
  }));
  struct stat st {};
  EXPECT_EQ(::stat(dir.file("made").c_str(), &st), 0);
}

TEST(AsUnprivileged, ABodyThatFailsOrDiesIsAFailure) {
  // The child prints its failure; the test only sees the answer.
  EXPECT_FALSE(as_unprivileged([] { ADD_FAILURE() << "a failure this test expects"; }));
  EXPECT_FALSE(as_unprivileged([] { GTEST_FAIL() << "a fatal failure this test expects"; }));
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(as_unprivileged([] { ::raise(SIGKILL); })),
                          "died of signal 9");
  // What the body changes in memory stays in the child.
  int seen = 0;
  EXPECT_TRUE(as_unprivileged([&] { seen = 1; }));
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace vc::testing

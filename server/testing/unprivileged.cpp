#include "testing/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vc::testing {

namespace {

// The failures recorded so far in the running test.
int failed_parts() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return 0;
  const ::testing::TestResult* r = info->result();
  int n = 0;
  for (int i = 0; i < r->total_part_count(); ++i)
    if (r->GetTestPartResult(i).failed()) ++n;
  return n;
}

}  // namespace

bool as_unprivileged(const std::function<void()>& body) {
  // Whatever the test printed so far must not be printed twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    int code = 0;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedUser) != 0 ||
                             ::setuid(kUnprivilegedUser) != 0)) {
      std::fprintf(stderr, "as_unprivileged: cannot become user %d: %s\n",
                   static_cast<int>(kUnprivilegedUser), std::strerror(errno));
      code = 3;
    } else {
      const int before = failed_parts();
      body();
      code = failed_parts() > before ? 1 : 0;
    }
    std::fflush(nullptr);
    // No exit handlers: they belong to the test program, not to this copy.
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      return false;
    }
  }
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the unprivileged child died of signal " << WTERMSIG(status);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void give_to_unprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(path.c_str(), kUnprivilegedUser, kUnprivilegedUser), 0)
      << path << ": " << std::strerror(errno);
}

FileRightsOfUnprivileged::FileRightsOfUnprivileged() {
  if (::geteuid() != 0) return;
  // setfsuid answers the previous id whatever happens: ask again to see
  // whether the change held.
  ::setfsuid(kUnprivilegedUser);
  changed_ = ::setfsuid(kUnprivilegedUser) == static_cast<int>(kUnprivilegedUser);
  EXPECT_TRUE(changed_) << "setfsuid(" << kUnprivilegedUser << ") did not hold";
}

FileRightsOfUnprivileged::~FileRightsOfUnprivileged() {
  if (changed_) ::setfsuid(0);
}

}  // namespace vc::testing

// The API tests' server: one run of serve's phases per process, handed to
// every test as a copy of the whole set, over which a test puts its fakes.
#include "cmd/server/test_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/testing_http.h"
#include "auth/service.h"
#include "cmd/server/phases.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::cmd::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TestServer, EveryTestGetsItsOwnCopyOfOneRunsWholeSet) {
  Services& s = test_services();
  api::ServiceSet a = whole_set();
  api::ServiceSet b = whole_set();
  EXPECT_THAT(missing_services(s), IsEmpty());
  // One run: both copies reach the same services and database.
  EXPECT_EQ(&test_services(), &s);
  EXPECT_EQ(a.queries.get(), s.queries.get());
  EXPECT_EQ(a.conn.get(), s.pool.get());
  EXPECT_EQ(b.watch.get(), a.watch.get());
  EXPECT_EQ(b.auth_service.get(), a.auth_service.get());
  EXPECT_EQ(b.activity.get(), a.activity.get());
  // Each copy is the test's own.
  b.version = "0.0.1";
  b.watch = &api::no_watch_state();
  EXPECT_EQ(a.watch.get(), s.watch.get());
  EXPECT_NE(a.version, b.version);
  EXPECT_EQ(whole_set().watch.get(), s.watch.get());
}

// The plays a deleted account leaves, as the activity tracker is told.
class ForgottenPlays final : public api::RunningPlays {
 public:
  std::vector<api::RunningPlay> live(int64_t) override { return {}; }
  Status terminate(const Context&, const std::string&, const std::string&) override { return ok(); }
  void forget_user(int64_t user_id) override {
    std::lock_guard l(mu);
    forgotten.push_back(user_id);
  }
  std::mutex mu;
  std::vector<int64_t> forgotten;
};

TEST(TestServer, AFakeGivenByItsInterfaceIsTheOneTheRealServicesCall) {
  Services& s = test_services();
  auto plays = std::make_shared<ForgottenPlays>();
  api::ServiceSet d = whole_set();
  d.running_plays = plays;
  const api::Frame f = api::New(std::move(d));

  const Context ctx;
  auto owner = s.auth->create_user(ctx, "fake-owner", "correct horse battery", true);
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  auto person = s.auth->create_user(ctx, "fake-person", "correct horse battery", false);
  ASSERT_TRUE(person.has_value()) << person.error().message();
  auto grant = s.auth->create_session(ctx, owner->id, auth::Client{.kind = "device"});
  ASSERT_TRUE(grant.has_value());

  api::testing::TestRequest r{.method = "DELETE",
                              .target = fmt::format("/api/users/{}", person->id)};
  r.headers.push_back({"Authorization", "Bearer " + grant->token});
  const api::testing::Sent gone = api::testing::run(f.router->handler(), r);
  EXPECT_EQ(gone.status, 204) << gone.body;
  // The real sign-in service removed the row from the run's database; the
  // fake heard of it, and the real tracker did not.
  EXPECT_FALSE(s.queries->get_user(ctx, person->id).has_value());
  EXPECT_THAT(plays->forgotten, ElementsAre(person->id));
}

// A fixture's server: serve's whole set over a database of its own, which
// the real services write to and no other server sees; its folder goes
// once it has gone.
TEST(TestServer, AFixturesServerIsTheWholeSetOverItsOwnDatabase) {
  const Context ctx;
  std::string folder;
  {
    api::testing::TestServer mine({.workers = false});
    api::testing::TestServer other({.workers = false});
    folder = mine.data_dir();
    EXPECT_TRUE(std::filesystem::exists(folder + "/vellumcast.db"));
    api::ServiceSet d = mine.set();
    EXPECT_EQ(d.queries.get(), &mine.queries());
    EXPECT_EQ(d.conn.get(), &mine.pool());
    EXPECT_NE(d.watch.get(), whole_set().watch.get());

    auto made =
        services_of(mine).auth->create_user(ctx, "fixture-only", "correct horse battery", false);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_TRUE(mine.queries().get_user_by_name(ctx, "fixture-only").has_value());
    EXPECT_FALSE(other.queries().get_user_by_name(ctx, "fixture-only").has_value());
    EXPECT_FALSE(test_services().queries->get_user_by_name(ctx, "fixture-only").has_value());
  }
  EXPECT_TRUE(vc::testing::eventually([&] { return !std::filesystem::exists(folder); }));
}

// A server over a named data folder opens it as serve does after a
// restart: what the server before it stored is there, and the folder is
// left in place (the second server's workers run, so it is closed as soon
// as it goes, before the folder does).
TEST(TestServer, AServerOverANamedFolderFindsWhatTheOneBeforeItStored) {
  const Context ctx;
  vc::testing::TempDir dir;
  {
    api::testing::TestServer before({.workers = false, .data_dir = dir.path()});
    EXPECT_EQ(before.data_dir(), dir.path());
    auto made = services_of(before).auth->create_user(ctx, "kept", "correct horse battery", false);
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  api::testing::TestServer after({.data_dir = dir.path()});
  EXPECT_TRUE(after.queries().get_user_by_name(ctx, "kept").has_value());
  EXPECT_FALSE(test_services().queries->get_user_by_name(ctx, "kept").has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.file("vellumcast.db")));
}

// The suites that build the whole composition, run as a program of their
// own over a temporary folder of its own, leave nothing in it once the
// program ends: every server's data folder, and whatever the programs the
// server runs made, is gone.
TEST(TestServer, ARunOfTheCompositionSuitesLeavesNoFolderBehind) {
  const vc::testing::TempDir temp;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(self.c_str(), self.c_str(), "--gtest_brief=1",
            "--gtest_filter=TestServer.*:Composition.*:-TestServer.ARunOf*", nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(temp.path()))
    left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ::testing::IsEmpty());
}

}  // namespace
}  // namespace vc::cmd::testing

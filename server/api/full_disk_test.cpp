// A full data disk through the whole server: no write the disk refused is
// answered as made, each answers 507 with a sentence the person can act
// on, and the health check says so until a write succeeds again.
#include <gtest/gtest.h>

#include "api/frame/problem.h"
#include "api/people_fixture.h"
#include "db/write_faults.h"

namespace vc::api {
namespace {

using testing::PeopleRoutes;
using testing::Sent;

class FullDisk : public PeopleRoutes {
 protected:
  int64_t count(std::string_view sql) {
    auto n = q_->query_one<int64_t>(ctx_, sql);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  // Made before the server opens its database, so that every connection
  // goes through it.
  db::testing::WriteFaults faults_;
};

TEST_F(FullDisk, NoWriteTheDiskRefusedIsAnsweredAsMade) {
  auto files = q_->list_movie_files(ctx_, gentle_);
  ASSERT_TRUE(files && !files->empty());
  const int64_t file = files->front().id;
  const int64_t users = count("SELECT count(*) FROM users");
  const int64_t sessions = count("SELECT count(*) FROM sessions");
  const int64_t lists = count("SELECT count(*) FROM media_lists");
  const int64_t marks = count("SELECT count(*) FROM watch_state");
  const std::string preferences = call(grown_up_, "GET", "/api/me/preferences").body;

  struct Case {
    std::string what;
    int64_t who;
    std::string method, target, body;
  } cases[] = {
      {"a new account", owner_, "POST", "/api/users",
       R"({"name":"newcomer","password":"a long enough password"})"},
      {"a progress write", grown_up_, "PUT", fmt::format("/api/files/{}/progress", file),
       R"({"positionMs":5000})"},
      {"a watched mark", grown_up_, "POST", fmt::format("/api/watch/movie/{}/watched", gentle_),
       ""},
      {"a list", grown_up_, "POST", "/api/lists",
       fmt::format(R"({{"name":"Mine","mediaType":"movie","screen":"home",)"
                   R"("source":{{"kind":"library","libraryId":{},"sort":"title"}}}})",
                   movies_lib_)},
      {"a setting", grown_up_, "PUT", "/api/me/preferences", R"({"autoplayNext":false})"},
      {"a sign-in", 0, "POST", "/api/auth/login",
       fmt::format(R"({{"name":"grown-up","password":"{}"}})", kPassword)},
  };
  faults_.arm(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sent s = call(c.who, c.method, c.target, c.body);
    EXPECT_EQ(s.status, 507) << s.body;
    EXPECT_EQ(detail(s), kDiskFullDetail) << s.body;
  }
  Sent health = call(0, "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json().at("diskFull"), json::value(true)) << health.body;
  EXPECT_EQ(health.json().at("warning"), json::value(kDiskFullDetail)) << health.body;
  faults_.arm(false);

  EXPECT_EQ(count("SELECT count(*) FROM users"), users);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), sessions);
  EXPECT_EQ(count("SELECT count(*) FROM media_lists"), lists);
  EXPECT_EQ(count("SELECT count(*) FROM watch_state"), marks);
  EXPECT_EQ(call(grown_up_, "GET", "/api/me/preferences").body, preferences);

  // Space again: the next write is kept and the health check is clear.
  Sent made = call(owner_, "POST", "/api/users",
                   R"({"name":"newcomer","password":"a long enough password"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(count("SELECT count(*) FROM users"), users + 1);
  health = call(0, "GET", "/api/health");
  EXPECT_FALSE(health.json().as_object().contains("diskFull")) << health.body;
}

}  // namespace
}  // namespace vc::api

// A database another program holds locked, through the whole server: a
// write that runs out of time waiting for it is a busy refusal (503 with
// Retry-After) the player tries again, never a 500, and once the lock is
// gone the next write is kept.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <vector>

#include "api/people_fixture.h"
#include "db/pool.h"

namespace vc::api {
namespace {

using namespace std::chrono_literals;
using testing::PeopleRoutes;
using testing::Sent;

class LockedDatabase : public PeopleRoutes {};

TEST_F(LockedDatabase, AProgressWriteThatOutwaitsItsBudgetIsRefusedAsBusy) {
  auto files = q_->list_movie_files(ctx_, gentle_);
  ASSERT_TRUE(files && !files->empty());
  const std::string target = fmt::format("/api/files/{}/progress", files->front().id);
  auto position = [&]() -> int64_t {
    auto n = q_->query_one<int64_t>(
        ctx_, "SELECT coalesce(max(position_ms), -1) FROM watch_state WHERE user_id = ?",
        grown_up_);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -2;
  };
  const int64_t before = position();

  // Another program's write transaction on the same file, as an outside
  // sqlite3 holding BEGIN IMMEDIATE is.
  auto outside = db::open_busy(server_->data_dir() + "/vellumcast.db", 1s);
  ASSERT_TRUE(outside) << outside.error().message();
  auto lock = (*outside)->begin(ctx_);
  ASSERT_TRUE(lock) << lock.error().message();

  // Side by side, as a player's reports and a second screen's meet a lock.
  constexpr int kWrites = 4;
  std::optional<testing::LogCapture> logs;
  logs.emplace();
  std::vector<std::future<Sent>> sent;
  for (int i = 0; i < kWrites; ++i)
    sent.push_back(std::async(std::launch::async, [&, i] {
      return call(grown_up_, "PUT", target, fmt::format(R"({{"positionMs":{}}})", 5000 + i));
    }));
  for (int i = 0; i < kWrites; ++i) {
    SCOPED_TRACE(i);
    const Sent s = sent[static_cast<size_t>(i)].get();
    EXPECT_EQ(s.status, 503) << s.body;
    EXPECT_EQ(detail(s), "the server is busy; try again in a moment") << s.body;
    EXPECT_FALSE(s.headers.get("Retry-After").empty());
  }
  // The lock is another program's doing: one warning a refused write, with
  // the lock's own error, and no error line.
  EXPECT_TRUE(logs->with_message("request failed").empty());
  const auto refused = logs->with_message("request refused");
  EXPECT_EQ(refused.size(), static_cast<size_t>(kWrites));
  for (const auto& line : refused) EXPECT_NE(line.attr("err").find("locked"), std::string::npos);
  logs.reset();
  ASSERT_TRUE((*lock)->rollback());
  EXPECT_EQ(position(), before);

  const Sent kept = call(grown_up_, "PUT", target, R"({"positionMs":7000})");
  EXPECT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(position(), 7000);
}

}  // namespace
}  // namespace vc::api

// Channel changes in a household whose other tuner is in use, through the
// server's own start-up phases and its API, over a two-tuner fake that goes
// on counting a closed stream for a moment: every change plays, whether the
// player names the session it leaves or stops it first, and a stop returns
// only once the tuner may be asked again.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/server/live_server_testing.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProfile =
    R"({"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]})";

class CrowdedChannelChange : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    tuner::FakeTunerOptions o;
    o.tuners = 2;
    o.release_hold = 500ms;
    start_server(o,
                 {entry("2.1", "h264-720p"), entry("3.1", "h264-720p"), entry("4.1", "h264-720p")});
    if (HasFatalFailure()) return;
    // Another person of the household watches 4.1 on the other tuner.
    auto other = s_.auth->create_user(ctx_, "other", "correct horse battery", true);
    ASSERT_TRUE(other.has_value());
    auto grant = s_.auth->create_session(ctx_, other->id,
                                         auth::Client{.kind = "device", .device_key = "den-tv"});
    ASSERT_TRUE(grant.has_value());
    other_ = grant->token;
    Sent theirs = played(start("4.1", "theirs", "", other_), other_);
    ASSERT_EQ(field(theirs, "state"), "playing") << theirs.body;
    opened_.push_back({field(theirs, "id"), other_});
  }
  void TearDown() override {
    for (const auto& [id, token] : opened_)
      send("DELETE", "/api/live-tv/sessions/" + id, "", token);
    LiveServerTest::TearDown();
  }

  Sent start(std::string_view number, std::string_view request, std::string_view replaces,
             const std::string& token = "") {
    std::string body = fmt::format(R"({{"channelId":"{}","requestId":"{}","quality":"720",)"
                                   R"("profile":{})",
                                   channels_.at(std::string(number)), request, kProfile);
    if (!replaces.empty()) body += fmt::format(R"(,"replaces":"{}")", replaces);
    Sent s = send("POST", "/api/live-tv/sessions", body + "}", token);
    if (s.status == 200) opened_.push_back({field(s, "id"), token});
    return s;
  }
  // A start's session once it no longer starts.
  Sent played(const Sent& started, const std::string& token = "") {
    return started.status == 200 ? settled(field(started, "id"), token) : started;
  }

  std::string other_;
  std::vector<std::pair<std::string, std::string>> opened_;  // id, token
};

TEST_F(CrowdedChannelChange, EveryChangePlaysBothWays) {
  Sent first = played(start("2.1", "first", ""));
  ASSERT_EQ(field(first, "state"), "playing") << first.body;
  std::string watching = field(first, "id");
  const std::string numbers[] = {"3.1", "2.1"};
  int n = 0;
  for (bool names_old : {true, false}) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(
          fmt::format("{} change {}", names_old ? "a replacing" : "a stop and a start", i));
      // Their player keeps its lease.
      send("PUT", "/api/live-tv/sessions/" + opened_.front().first, R"({"paused":false})", other_);
      const std::string& number = numbers[n % 2];
      const std::string request = fmt::format("change-{}", ++n);
      if (!names_old) {
        ASSERT_EQ(send("DELETE", "/api/live-tv/sessions/" + watching).status, 204);
      }
      Sent next = played(start(number, request, names_old ? watching : ""));
      ASSERT_EQ(next.status, 200) << next.body;
      ASSERT_EQ(field(next, "state"), "playing") << next.body;
      EXPECT_EQ(field(next, "channel").find(channels_.at(number)) != std::string::npos, true);
      Sent left = send("GET", "/api/live-tv/sessions/" + watching);
      EXPECT_EQ(field(left, "state"), "stopped") << left.body;
      EXPECT_EQ(field(left, "reason"), names_old ? "replaced" : "stopped") << left.body;
      watching = field(next, "id");
    }
  }
  // The other person's viewing was never touched.
  Sent theirs = send("GET", "/api/live-tv/sessions/" + opened_.front().first, "", other_);
  EXPECT_EQ(field(theirs, "state"), "playing") << theirs.body;
}

}  // namespace
}  // namespace vc::cmd

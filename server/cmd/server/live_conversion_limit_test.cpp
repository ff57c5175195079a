// Two people starting live TV at the same instant on a server with room for
// one conversion, through the server's own start-up phases and its API: a
// start claims the conversion only once its plan converts the picture, so
// copies never wait for it nor are refused for it, while two conversions
// still find room for one only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <latch>
#include <string>
#include <thread>

#include "cmd/server/live_server_testing.h"

namespace vc::cmd {
namespace {

// A player that takes the fake's H.264 channels as they come.
constexpr std::string_view kCopying =
    R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]})";
// A player that decodes no H.264: the picture is converted.
constexpr std::string_view kConverting =
    R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["mpeg2video"],)"
    R"("audioCodecs":["aac"]})";

class LiveConversionLimit : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    start_server({}, {entry("2.1", "h264-720p"), entry("3.1", "h264-720p")},
                 {{"VELLUMCAST_TRANSCODE_MAX_SESSIONS", "1"}});
    if (HasFatalFailure()) return;
    auto other = s_.auth->create_user(ctx_, "other", "correct horse battery", true);
    ASSERT_TRUE(other.has_value());
    auto grant = s_.auth->create_session(ctx_, other->id,
                                         auth::Client{.kind = "device", .device_key = "den-tv"});
    ASSERT_TRUE(grant.has_value());
    other_ = grant->token;
  }
  void TearDown() override {
    for (const auto& [id, token] : opened_)
      send("DELETE", "/api/live-tv/sessions/" + id, "", token);
    LiveServerTest::TearDown();
  }

  // One person's start, its session once it no longer starts.
  Sent start(std::string_view number, std::string_view request, std::string_view profile,
             const std::string& token) {
    Sent s = send("POST", "/api/live-tv/sessions",
                  fmt::format(R"({{"channelId":"{}","requestId":"{}","quality":"1080"{}}})",
                              channels_.at(std::string(number)), request, profile),
                  token);
    if (s.status != 200) return s;
    opened_.push_back({field(s, "id"), token});
    return settled(field(s, "id"), token);
  }

  std::string other_;
  std::vector<std::pair<std::string, std::string>> opened_;  // id, token
};

TEST_F(LiveConversionLimit, CopiesNeverWaitForTheConversion) {
  struct Case {
    std::string name;
    std::string_view mine, theirs;
    int playing;  // of the two
  };
  const Case cases[] = {
      {"both copy", kCopying, kCopying, 2},
      {"one copies, one converts", kCopying, kConverting, 2},
      {"one converts, one copies", kConverting, kCopying, 2},
      {"both copy again", kCopying, kCopying, 2},
      {"both convert: room for one", kConverting, kConverting, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    Sent mine, theirs;
    std::latch go(2);
    std::thread other([&] {
      go.arrive_and_wait();
      theirs = start("3.1", fmt::format("theirs-{}", round), c.theirs, other_);
    });
    go.arrive_and_wait();
    mine = start("2.1", fmt::format("mine-{}", round), c.mine, token_);
    other.join();
    ASSERT_EQ(mine.status, 200) << mine.body;
    ASSERT_EQ(theirs.status, 200) << theirs.body;
    int playing = 0;
    for (const Sent* s : {&mine, &theirs}) {
      const bool copies = (s == &mine ? c.mine : c.theirs) == kCopying;
      EXPECT_EQ(field(*s, "mode"), copies ? "original" : "video") << s->body;
      if (field(*s, "state") == "playing") {
        ++playing;
      } else {
        // Only a conversion may find no room, and it says why.
        EXPECT_FALSE(copies) << s->body;
        EXPECT_EQ(field(*s, "state"), "failed") << s->body;
        EXPECT_EQ(field(*s, "reason"), "server_busy") << s->body;
      }
    }
    EXPECT_EQ(playing, c.playing) << mine.body << "\n" << theirs.body;
    for (const auto& [id, token] : opened_)
      EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + id, "", token).status, 204);
    opened_.clear();
  }
}

}  // namespace
}  // namespace vc::cmd

// A second channel press while the first change is still tuning, on a
// server with room for one conversion, through the server's own start-up
// phases and its API: the first change ended the channel on screen before
// it started (there was no room for both), so its new session holds the
// one conversion while it tunes. The second press replaces that pending
// change, whether its player names the session it saw playing (it had not
// yet heard of the change) or the pending one, and its channel plays.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "cmd/server/live_server_testing.h"

namespace vc::cmd {
namespace {

// A player that decodes no H.264: every channel is converted, so each
// session claims the one conversion from its start to its end.
constexpr std::string_view kConverting =
    R"({"segmentFormats":["mpegts"],"videoCodecs":["mpeg2video"],"audioCodecs":["aac"]})";

class QuickChannelChange : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    start_server({}, {entry("2.1", "h264-720p"), entry("3.1", "h264-720p")},
                 {{"VELLUMCAST_TRANSCODE_MAX_SESSIONS", "1"}});
  }

  Sent start(std::string_view number, std::string_view request, std::string_view replaces) {
    std::string body =
        fmt::format(R"({{"channelId":"{}","requestId":"{}","quality":"360","profile":{})",
                    channels_.at(std::string(number)), request, kConverting);
    if (!replaces.empty()) body += fmt::format(R"(,"replaces":"{}")", replaces);
    Sent s = send("POST", "/api/live-tv/sessions", body + "}");
    if (s.status == 200) started_.push_back(field(s, "id"));
    return s;
  }
};

TEST_F(QuickChannelChange, ASecondPressReplacesTheChangeStillTuning) {
  Sent first = settled(field(start("2.1", "first", ""), "id"));
  ASSERT_EQ(field(first, "state"), "playing") << first.body;
  std::string watching = field(first, "id");
  int pairs = 0, played = 0;
  for (const bool names_pending : {false, true, false, true}) {
    SCOPED_TRACE(fmt::format("pair {}: the second press names the {}", pairs,
                             names_pending ? "pending change" : "session it saw playing"));
    // Channel up, then back down before the first change plays.
    const std::string up = fmt::format("up-{}", pairs), down = fmt::format("down-{}", pairs);
    ++pairs;
    Sent pending = start("3.1", up, watching);
    ASSERT_EQ(pending.status, 200) << pending.body;
    ASSERT_EQ(field(pending, "state"), "starting") << pending.body;
    Sent second = start("2.1", down, names_pending ? field(pending, "id") : watching);
    ASSERT_EQ(second.status, 200) << second.body;
    Sent now = settled(field(second, "id"));
    EXPECT_EQ(field(now, "state"), "playing") << now.body;
    if (field(now, "state") == "playing") ++played;
    for (const std::string& id : {watching, field(pending, "id")}) {
      Sent left = settled(id);
      EXPECT_EQ(field(left, "state"), "stopped") << left.body;
      EXPECT_EQ(field(left, "reason"), "replaced") << left.body;
    }
    if (field(now, "state") != "playing") break;
    watching = field(now, "id");
  }
  EXPECT_EQ(played, 4) << "second presses played of " << pairs;
}

}  // namespace
}  // namespace vc::cmd

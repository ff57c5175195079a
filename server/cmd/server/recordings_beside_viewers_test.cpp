// Recordings and live viewers on a two-tuner fake, through the server's own
// start-up phases and its API: a viewer of a channel being recorded reads
// the recording's stream instead of a tuner of its own, and a recording
// that takes a viewer's tuner starts at once although the tuner goes on
// counting the viewer's stream for a moment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/testing_http.h"
#include "base/time.h"
#include "cmd/server/live_server_testing.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;

class RecordingsBesideViewers : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    // A tuner that notices a closed stream half a second late.
    tuner::FakeTunerOptions o;
    o.release_hold = 500ms;
    start_server(o, {entry("2.1", "h264-720p"), entry("4.1", "h264-720p")});
    if (HasFatalFailure()) return;

    const std::string tv = dir_.file("TV");
    std::filesystem::create_directories(tv);
    auto lib = s_.queries->create_library(ctx_, "tv", "TV", tv);
    ASSERT_TRUE(lib.has_value());
    Sent on = send("PUT", "/api/settings/live-tv/recordings",
                   fmt::format(R"({{"enabled":true,"access":"everyone","tvLibraryId":{},)"
                               R"("tvPath":"{}","padBefore":0,"padAfter":0,)"
                               R"("minFreeBytes":0,"warningSeconds":120,"findAds":false,)"
                               R"("tunersReserved":0,"wakeSupported":false}})",
                               lib->id, tv));
    ASSERT_EQ(on.status, 200) << on.body;
  }
  void TearDown() override {
    for (const auto& id : sessions_) send("DELETE", "/api/live-tv/sessions/" + id);
    for (const auto& id : recordings_) send("DELETE", "/api/live-tv/recordings/" + id);
    LiveServerTest::TearDown();
  }

  // A recording of the channel from now on, once it captures.
  std::string record(std::string_view number) {
    const Time now = Time::now();
    Sent made = send(
        "POST", "/api/live-tv/recordings/manual",
        fmt::format(
            R"({{"channelId":"{}","start":"{}","end":"{}","repeat":"once","zone":"UTC","name":"Slot {}"}})",
            channels_.at(std::string(number)), format_rfc3339(now.add(-1s)),
            format_rfc3339(now.add(std::chrono::minutes(30))), number));
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = field(made, "id");
    recordings_.push_back(id);
    std::string state;
    EXPECT_TRUE(vc::testing::eventually(
        [&] {
          state = field(send("GET", "/api/live-tv/recordings/" + id), "state");
          return state == "recording";
        },
        30s))
        << state;
    return id;
  }

  // A viewer of the channel, once it plays (its view at the end).
  Sent watch(std::string_view number, std::string_view request) {
    Sent started = send(
        "POST", "/api/live-tv/sessions",
        fmt::format(
            R"({{"channelId":"{}","requestId":"{}","quality":"720","profile":{{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]}}}})",
            channels_.at(std::string(number)), request));
    if (started.status != 200) return started;
    const std::string id = field(started, "id");
    sessions_.push_back(id);
    Sent s = started;
    for (int i = 0; i < 4 && field(s, "state") == "starting"; ++i)
      s = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=10000");
    return s;
  }

  std::vector<std::string> sessions_, recordings_;
};

TEST_F(RecordingsBesideViewers, AViewerOfARecordedChannelReadsTheRecordingsStream) {
  // A tuner free: the viewer still opens no second stream of the channel.
  record("4.1");
  Sent first = watch("4.1", "v1");
  ASSERT_EQ(field(first, "state"), "playing") << first.body;
  EXPECT_EQ(fake_->streams_of("4.1"), 1);

  // Both tuners recording: a viewer of either channel plays on.
  record("2.1");
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_of("2.1") == 1; }));
  Sent second = watch("2.1", "v2");
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(field(second, "state"), "playing") << second.body;
  EXPECT_EQ(fake_->streams_of("4.1"), 1);
  EXPECT_EQ(fake_->streams_of("2.1"), 1);
  EXPECT_EQ(fake_->streams_open(), 2);
}

TEST_F(RecordingsBesideViewers, ARecordingThatTakesAViewersTunerHasNoGap) {
  api::testing::LogCapture logs;
  Sent viewer = watch("4.1", "v1");
  ASSERT_EQ(field(viewer, "state"), "playing") << viewer.body;
  record("4.1");
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_open() == 2; }));

  // The recording of 2.1 takes the viewer's tuner; the tuner refuses the
  // first open while it still counts the viewer's stream.
  const std::string taker = record("2.1");
  ASSERT_TRUE(vc::testing::eventually([&] { return fake_->streams_of("2.1") == 1; }, 60s));
  Sent stopped = send("GET", "/api/live-tv/sessions/" + field(viewer, "id"));
  EXPECT_EQ(field(stopped, "state"), "stopped") << stopped.body;
  EXPECT_EQ(field(stopped, "reason"), "recording") << stopped.body;
  EXPECT_FALSE(logs.with_message("tuner still counts a stream just closed; trying the "
                                 "recording's stream again")
                   .empty());

  // Stopped once it has captured: no part of it was lost.
  ASSERT_TRUE(vc::testing::eventually(
      [&] { return field(send("GET", "/api/live-tv/recordings/" + taker), "bytes") != "0"; }, 30s));
  ASSERT_EQ(send("DELETE", "/api/live-tv/recordings/" + taker).status, 204);
  Sent done;
  ASSERT_TRUE(vc::testing::eventually([&] {
    done = send("GET", "/api/live-tv/recordings/" + taker);
    return done.status == 200 && field(done, "state") != "recording";
  })) << done.body;
  EXPECT_EQ(field(done, "state"), "partial") << done.body;
  const json::value recorded = done.json();
  for (const auto& gap : recorded.at("gaps").as_array())
    EXPECT_EQ(std::string(gap.at("reason").as_string()), "stopped") << done.body;
}

}  // namespace
}  // namespace vc::cmd

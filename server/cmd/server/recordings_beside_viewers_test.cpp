// Recordings and live viewers on a two-tuner fake, through the server's own
// start-up phases and its API: a viewer of a channel being recorded reads
// the recording's stream instead of a tuner of its own, and a recording
// that takes a viewer's tuner starts at once although the tuner goes on
// counting the viewer's stream for a moment.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "api/testing_http.h"
#include "auth/service.h"
#include "base/time.h"
#include "cmd/server/phases.h"
#include "cmd/server/services.h"
#include "db/queries.h"
#include "testing/testing.h"
#include "tuner/client.h"
#include "tuner/fake_tuner.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;
using api::testing::run;
using api::testing::Sent;
using api::testing::TestRequest;

std::string entry(std::string_view number) {
  return fmt::format(
      R"({{"GuideNumber":"{}","GuideName":"Fake {}","URL":"http://192.168.77.2:5004/auto/v{}","FakeStream":"h264-720p"}})",
      number, number, number);
}

std::string field(const Sent& s, std::string_view key) {
  const json::value j = s.json();
  if (!j.is_object() || !j.as_object().contains(key)) return "";
  const auto& v = j.at(key);
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class RecordingsBesideViewers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A tuner that notices a closed stream half a second late.
    tuner::FakeTunerOptions o;
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
    o.release_hold = 500ms;
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->set_lineup_body("[" + entry("2.1") + "," + entry("4.1") + "]");
    const std::string line = fake_->connect_to_line();
    const std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir_.file("data")},
        {"VELLUMCAST_HOST", "127.0.0.1"},
        {"VELLUMCAST_LIVE_TV_CONNECT_TO", line.substr(line.find('=') + 1)}};
    ASSERT_TRUE(configure(s_, config::map_env(vars)));
    auto stored = open_storage(s_, root_.context(), cleanups_, "");
    ASSERT_TRUE(stored) << stored.error().message();
    auto built = build_services(s_, root_.context());
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(build_areas(s_));

    auto owner = s_.auth->create_user(ctx_, "owner", "correct horse battery", true);
    ASSERT_TRUE(owner.has_value());
    auto grant = s_.auth->create_session(ctx_, owner->id, auth::Client{.kind = "device"});
    ASSERT_TRUE(grant.has_value());
    token_ = grant->token;

    Sent added =
        send("POST", "/api/settings/live-tv/sources", R"({"address":"192.168.77.2","name":"Den"})");
    ASSERT_EQ(added.status, 200) << added.body;
    Sent channels = send("GET", "/api/live-tv/channels");
    ASSERT_EQ(channels.status, 200) << channels.body;
    const json::value listed = channels.json();
    for (const auto& c : listed.at("items").as_array())
      channels_[std::string(c.at("number").as_string())] = std::string(c.at("id").as_string());
    ASSERT_EQ(channels_.size(), 2u) << channels.body;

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
    stop_workers(s_, 30s);
    root_.cancel();
    tuner::set_package_transport(nullptr);
  }

  Sent send(std::string method, std::string target, std::string body = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers.push_back({"Authorization", "Bearer " + token_});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(s_.frame->router->handler(), r);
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

  vc::testing::TempDir dir_, clips_;
  Context ctx_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  CancelSource root_{Context{}};
  Services s_;
  // Declared after the services: the workers stop and the database closes
  // before the services go.
  Cleanups cleanups_;
  std::string token_;
  std::map<std::string, std::string> channels_;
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

// Live viewers in shared-sources mode through the server's own start-up
// phases and its API, over the fake tuner's 1080i MPEG-2 channels and real
// FFmpeg: viewers of one channel at one output read one encoder run, and
// another output of the channel runs its own. The server's FFmpeg is a
// wrapper that notes each live encoder run before it hands over to FFmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/testing_http.h"
#include "auth/service.h"
#include "base/io.h"
#include "cmd/server/phases.h"
#include "cmd/server/services.h"
#include "testing/testing.h"
#include "tuner/client.h"
#include "tuner/fake_tuner.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;
using api::testing::run;
using api::testing::Sent;
using api::testing::TestRequest;

std::string field(const Sent& s, std::string_view key) {
  const json::value j = s.json();
  if (!j.is_object() || !j.as_object().contains(key)) return "";
  const auto& v = j.at(key);
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

class SharedLiveOutputs : public ::testing::Test {
 protected:
  void SetUp() override {
    tuner::FakeTunerOptions o;
    o.ffmpeg = "ffmpeg";
    o.clip_dir = clips_.path();
    auto fake = tuner::FakeTuner::start(o);
    ASSERT_TRUE(fake.has_value()) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->set_lineup_body(
        R"([{"GuideNumber":"2.1","GuideName":"Fake Two","URL":"http://192.168.77.2:5004/auto/v2.1"},)"
        R"({"GuideNumber":"4.1","GuideName":"Fake Four","URL":"http://192.168.77.2:5004/auto/v4.1"}])");
    // Every live encoder run writes its playlist: one line each.
    runs_ = dir_.file("encoder-runs");
    const std::string wrapper = dir_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(wrapper,
                                      "#!/bin/sh\ncase \"$*\" in *live.m3u8*) echo run >> '" +
                                          runs_ + "';; esac\nexec ffmpeg \"$@\"\n",
                                      0755));
    const std::string line = fake_->connect_to_line();
    const std::map<std::string, std::string, std::less<>> vars{
        {"VELLUMCAST_DATA_DIR", dir_.file("data")},
        {"VELLUMCAST_HOST", "127.0.0.1"},
        {"VELLUMCAST_FFMPEG_PATH", wrapper},
        {"VELLUMCAST_LIVE_TV_SHARE_SOURCES", "true"},
        {"VELLUMCAST_LIVE_TV_CONNECT_TO", line.substr(line.find('=') + 1)}};
    ASSERT_TRUE(configure(s_, config::map_env(vars)));
    auto stored = open_storage(s_, root_.context(), cleanups_, "");
    ASSERT_TRUE(stored) << stored.error().message();
    auto built = build_services(s_, root_.context());
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(build_areas(s_));

    auto owner = s_.auth->create_user(ctx_, "owner", "correct horse battery", true);
    ASSERT_TRUE(owner.has_value());
    for (int i = 0; i < 3; ++i) {
      auto grant = s_.auth->create_session(
          ctx_, owner->id, auth::Client{.kind = "device", .device_key = fmt::format("room-{}", i)});
      ASSERT_TRUE(grant.has_value());
      tokens_.push_back(grant->token);
    }
    Sent added = send_body("POST", "/api/settings/live-tv/sources",
                           R"({"address":"192.168.77.2","name":"Den"})");
    ASSERT_EQ(added.status, 200) << added.body;
    Sent channels = send("GET", "/api/live-tv/channels");
    ASSERT_EQ(channels.status, 200) << channels.body;
    const json::value listed = channels.json();
    for (const auto& c : listed.at("items").as_array())
      channels_[std::string(c.at("number").as_string())] = std::string(c.at("id").as_string());
    ASSERT_EQ(channels_.size(), 2u) << channels.body;
  }
  void TearDown() override {
    for (const auto& [id, token] : sessions_) send("DELETE", "/api/live-tv/sessions/" + id, token);
    stop_workers(s_, 30s);
    root_.cancel();
    tuner::set_package_transport(nullptr);
  }

  Sent send(std::string method, std::string target, const std::string& token = "") {
    return send_body(std::move(method), std::move(target), "", token);
  }
  Sent send_body(std::string method, std::string target, std::string body,
                 const std::string& token = "") {
    TestRequest r{
        .method = std::move(method), .target = std::move(target), .body = std::move(body)};
    r.headers.push_back({"Authorization", "Bearer " + (token.empty() ? tokens_[0] : token)});
    if (!r.body.empty()) r.headers.push_back({"Content-Type", "application/json"});
    return run(s_.frame->router->handler(), r);
  }

  // A start of a viewer of the channel at the quality, for a phone that
  // plays H.264 and AAC in MPEG-TS (the broadcast is converted).
  Sent start(std::string_view number, std::string_view quality, std::string_view request,
             const std::string& token) {
    Sent started = send_body(
        "POST", "/api/live-tv/sessions",
        fmt::format(
            R"({{"channelId":"{}","requestId":"{}","quality":"{}","profile":{{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]}}}})",
            channels_.at(std::string(number)), request, quality),
        token);
    if (started.status == 200) {
      std::lock_guard lock(mu_);
      sessions_.emplace_back(field(started, "id"), token);
    }
    return started;
  }
  // The session's view once it no longer starts (the start deadline ends
  // every start within 20 s).
  Sent settled(const std::string& id, const std::string& token) {
    Sent s = send("GET", "/api/live-tv/sessions/" + id, token);
    for (int i = 0; i < 4 && field(s, "state") == "starting"; ++i)
      s = send("GET", "/api/live-tv/sessions/" + id + "?waitMs=10000", token);
    return s;
  }
  // The newest segment of the session's playlist through the media route.
  Sent segment(const std::string& id, const std::string& token) {
    Sent list = send("GET", "/api/live-tv/sessions/" + id + "/hls/live.m3u8", token);
    if (list.status != 200) return list;
    std::string last;
    for (std::string_view rest = list.body; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.starts_with("segment-")) last = std::string(line);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (last.empty()) return Sent{.status = 0, .body = "no segment in " + list.body};
    return send("GET", "/api/live-tv/sessions/" + id + "/hls/" + last, token);
  }
  int encoder_runs() const {
    std::ifstream in(runs_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  vc::testing::TempDir dir_, clips_;
  Context ctx_;
  std::unique_ptr<tuner::FakeTuner> fake_;
  CancelSource root_{Context{}};
  Services s_;
  // Declared after the services: the workers stop and the database closes
  // before the services go.
  Cleanups cleanups_;
  std::string runs_;
  std::vector<std::string> tokens_;  // three sign-ins of the owner: three rooms
  std::map<std::string, std::string> channels_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> sessions_;  // id, token; guarded by mu_
};

TEST_F(SharedLiveOutputs, ViewersOfOneOutputReadOneEncoderRun) {
  std::vector<std::string> ids;
  for (const auto& token : tokens_) {
    Sent started = start("2.1", "720", "r1", token);
    ASSERT_EQ(started.status, 200) << started.body;
    ids.push_back(field(started, "id"));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    Sent s = settled(ids[i], tokens_[i]);
    ASSERT_EQ(field(s, "state"), "playing") << s.body;
    Sent seg = segment(ids[i], tokens_[i]);
    EXPECT_EQ(seg.status, 200) << seg.body;
    EXPECT_FALSE(seg.body.empty());
  }
  EXPECT_EQ(encoder_runs(), 1);
  EXPECT_EQ(fake_->streams_open(), 1);

  // Another quality is another output: a run of its own.
  Sent low = start("2.1", "480", "r2", tokens_[0]);
  ASSERT_EQ(low.status, 200) << low.body;
  const std::string low_id = field(low, "id");
  Sent s = settled(low_id, tokens_[0]);
  ASSERT_EQ(field(s, "state"), "playing") << s.body;
  EXPECT_EQ(segment(low_id, tokens_[0]).status, 200);
  EXPECT_EQ(encoder_runs(), 2);

  // The first viewer leaving stops only its own reading.
  ASSERT_EQ(send("DELETE", "/api/live-tv/sessions/" + ids[0], tokens_[0]).status, 204);
  for (size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(field(send("GET", "/api/live-tv/sessions/" + ids[i], tokens_[i]), "state"),
              "playing");
    Sent seg = segment(ids[i], tokens_[i]);
    EXPECT_EQ(seg.status, 200) << seg.body;
  }
  EXPECT_EQ(encoder_runs(), 2);
}

TEST_F(SharedLiveOutputs, EightViewersOfTwoChannelsAllStart) {
  // Four rooms on each channel, all asking at once.
  std::vector<std::future<Sent>> starts;
  for (int i = 0; i < 8; ++i)
    starts.push_back(std::async(std::launch::async, [this, i] {
      return start(i % 2 == 0 ? "2.1" : "4.1", "720", fmt::format("v{}", i),
                   tokens_[i % tokens_.size()]);
    }));
  std::vector<std::pair<std::string, std::string>> started;
  for (int i = 0; i < 8; ++i) {
    Sent v = starts[i].get();
    ASSERT_EQ(v.status, 200) << v.body;
    started.emplace_back(field(v, "id"), tokens_[i % tokens_.size()]);
  }
  for (const auto& [id, token] : started) {
    SCOPED_TRACE(id);
    Sent s = settled(id, token);
    EXPECT_EQ(field(s, "state"), "playing") << s.body;
  }
  EXPECT_EQ(encoder_runs(), 2);
  EXPECT_EQ(fake_->streams_open(), 2);
}

}  // namespace
}  // namespace vc::cmd

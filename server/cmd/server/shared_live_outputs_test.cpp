// Live viewers in shared-sources mode through the server's own start-up
// phases and its API, over the fake tuner's 1080i MPEG-2 channels and real
// FFmpeg: viewers of one channel at one output read one encoder run, and
// another output of the channel runs its own. The server's FFmpeg is a
// wrapper that notes each live encoder run before it hands over to FFmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/server/live_server_testing.h"

namespace vc::cmd {
namespace {

using namespace std::chrono_literals;

class SharedLiveOutputs : public testing::LiveServerTest {
 protected:
  void SetUp() override {
    // Every live encoder run writes its playlist: one line each.
    runs_ = dir_.file("encoder-runs");
    const std::string wrapper = dir_.file("ffmpeg");
    ASSERT_TRUE(io::write_file_atomic(wrapper,
                                      "#!/bin/sh\ncase \"$*\" in *live.m3u8*) echo run >> '" +
                                          runs_ + "';; esac\nexec ffmpeg \"$@\"\n",
                                      0755));
    start_server(
        {}, {entry("2.1", "mpeg2-1080i"), entry("4.1", "mpeg2-1080i")},
        {{"VELLUMCAST_FFMPEG_PATH", wrapper}, {"VELLUMCAST_LIVE_TV_SHARE_SOURCES", "true"}});
    if (HasFatalFailure()) return;
    for (int i = 0; i < 3; ++i) tokens_.push_back(sign_in(fmt::format("room-{}", i)));
  }
  void TearDown() override {
    for (const auto& [id, token] : sessions_)
      send("DELETE", "/api/live-tv/sessions/" + id, "", token);
    LiveServerTest::TearDown();
  }

  // A start of a viewer of the channel at the quality, for a phone that
  // plays H.264 and AAC in MPEG-TS (the broadcast is converted), or for a
  // player that describes nothing.
  Sent start(std::string_view number, std::string_view quality, std::string_view request,
             const std::string& token, bool profile = true) {
    constexpr std::string_view kProfile =
        R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"]})";
    Sent started = send("POST", "/api/live-tv/sessions",
                        fmt::format(R"({{"channelId":"{}","requestId":"{}","quality":"{}"{}}})",
                                    channels_.at(std::string(number)), request, quality,
                                    profile ? kProfile : std::string_view()),
                        token);
    if (started.status == 200) {
      std::lock_guard lock(mu_);
      sessions_.emplace_back(field(started, "id"), token);
    }
    return started;
  }
  // The newest segment of the session's playlist through the media route.
  Sent segment(const std::string& id, const std::string& token) {
    Sent list = send("GET", "/api/live-tv/sessions/" + id + "/hls/live.m3u8", "", token);
    if (list.status != 200) return list;
    std::string last;
    for (std::string_view rest = list.body; !rest.empty();) {
      const size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      if (line.starts_with("segment-")) last = std::string(line);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    if (last.empty()) return Sent{.status = 0, .body = "no segment in " + list.body};
    return send("GET", "/api/live-tv/sessions/" + id + "/hls/" + last, "", token);
  }
  int encoder_runs() const {
    std::ifstream in(runs_);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::string runs_;
  std::vector<std::string> tokens_;  // three sign-ins of the owner: three rooms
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

  // Another quality is another output: a run of its own, which for a
  // player that describes nothing needs no look at the broadcast.
  Sent low = start("2.1", "480", "r2", tokens_[0], false);
  ASSERT_EQ(low.status, 200) << low.body;
  const std::string low_id = field(low, "id");
  Sent s = settled(low_id, tokens_[0]);
  ASSERT_EQ(field(s, "state"), "playing") << s.body;
  EXPECT_EQ(segment(low_id, tokens_[0]).status, 200);
  EXPECT_EQ(encoder_runs(), 2);

  // The first viewer leaving stops only its own reading.
  ASSERT_EQ(send("DELETE", "/api/live-tv/sessions/" + ids[0], "", tokens_[0]).status, 204);
  for (size_t i = 1; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(field(send("GET", "/api/live-tv/sessions/" + ids[i], "", tokens_[i]), "state"),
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

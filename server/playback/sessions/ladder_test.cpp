/*
 * Checks the ladder rules on hand-built specs, without a manager, files or FFmpeg. The helpers
 * build a pair of rungs that meets the contract, and the contract test then spoils it one way per
 * row. The remaining tests pin the boundary values of the rate, evidence and warm-up rules and the
 * exact text of the master.
 */
#include "playback/sessions/ladder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const VodOptions> vod(int64_t bandwidth) {
  auto o = std::make_shared<VodOptions>();
  o->duration_ms = 600'000;
  o->frame_rate = 24;
  o->bandwidth = bandwidth;
  o->video_range = "SDR";
  o->codecs = "avc1.64001f,mp4a.40.2";
  o->separate_audio = true;
  o->audio_channels = 2;
  o->audio_language = "en";
  return o;
}

// The declared bandwidth is exactly the least that admits the rate, so raising max_bitrate alone
// is enough to break the contract.
Spec rung(int64_t width, int64_t height, int64_t rate) {
  return {.file_id = 4,
          .play_id = "play",
          .user_id = 2,
          .path = "/m/film.mkv",
          .mode = Mode::Transcode,
          .video = {.codec = "h264",
                    .width = width,
                    .height = height,
                    .bit_depth = 8,
                    .encoder = "libx264"},
          .audio = {.index = 1, .codec = "aac", .channels = 2},
          .max_bitrate = rate,
          .vod = vod(2 * rate + 256'000)};
}

// Listing libx264 as the sole encoder keeps the result independent of the hardware of the machine
// running the test.
hwdevice::Capabilities software() {
  hwdevice::Capabilities c = hwdevice::default_caps("ffmpeg");
  c.encoders = {"libx264"};
  return c;
}

TEST(Ladder, ContractOneFieldChangedPerRow) {
  const Spec low = rung(640, 360, 624'000), top = rung(1280, 720, 1'872'000);
  // The unchanged pair has to pass first; otherwise the refusals below would prove nothing about
  // the field each row changes.
  ASSERT_TRUE(check_vod_ladder(low, top, software()));
  // The options are shared and const, so a row edits its own copy and leaves low and top intact
  // for the other rows.
  auto with_vod = [](Spec s, const std::function<void(VodOptions&)>& f) {
    auto o = std::make_shared<VodOptions>(*s.vod);
    f(*o);
    s.vod = o;
    return s;
  };
  struct Case {
    const char* name;
    Spec a, b;
  } cases[] = {
      {"frame rate", low, with_vod(top, [](VodOptions& o) { o.frame_rate = 25; })},
      {"sound language", low, with_vod(top, [](VodOptions& o) { o.audio_language = "fr"; })},
      {"burn-in subtitle",
       [&] {
         // Both rungs get the same burn-in, so the equality holds and the refusal comes from the
         // rule that there be none.
         Spec s = low;
         s.burn_in = 3;
         return s;
       }(),
       [&] {
         Spec s = top;
         s.burn_in = 3;
         return s;
       }()},
      {"another play", low,
       [&] {
         Spec s = top;
         s.play_id = "other";
         return s;
       }()},
      {"copied video",
       [&] {
         Spec s = low;
         s.video.copy = true;
         return s;
       }(),
       top},
      {"six channels",
       [&] {
         // Changed on both rungs to keep their audio equal; what fails is the limit of 1 or 2
         // channels and the match with the declared count.
         Spec s = low;
         s.audio.channels = 6;
         return s;
       }(),
       [&] {
         Spec s = top;
         s.audio.channels = 6;
         return s;
       }()},
      {"HDR", low, with_vod(top, [](VodOptions& o) { o.video_range = "PQ"; })},
      {"subtitles", with_vod(low, [](VodOptions& o) { o.subtitles = {{.id = "s2"}}; }), top},
      {"I-frames", with_vod(low, [](VodOptions& o) { o.iframes = IFrameStream{}; }), top},
      {"not smaller", top, top},
      {"higher first", top, low},
      {"rate above its bandwidth",
       [&] {
         // The declared 1'504'000 admits 624'000. A rate of 700'000 is still below the top rung's
         // 1'872'000, so the bandwidth rule is the one that fails.
         Spec s = low;
         s.max_bitrate = 700'000;
         return s;
       }(),
       top},
      {"HEVC codecs", with_vod(low, [](VodOptions& o) { o.codecs = "hvc1.1.6.L93,mp4a.40.2"; }),
       with_vod(top, [](VodOptions& o) { o.codecs = "hvc1.1.6.L93,mp4a.40.2"; })},
      {"no VOD",
       [&] {
         // Without options the check has to return before it dereferences them.
         Spec s = low;
         s.vod = nullptr;
         return s;
       }(),
       top},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = check_vod_ladder(c.a, c.b, software());
    ASSERT_FALSE(st);
    // The sentinel's identity and its text are checked apart, since callers match the first and
    // the second appears in messages.
    EXPECT_TRUE(st.error().is(kErrLadderContract));
    EXPECT_EQ(st.error().message(),
              "VOD ladder variants have incompatible or unsafe media contracts");
  }
  // Giving both rungs the same hardware encoder keeps the contract whole, so the check goes on to
  // its encoder step.
  Spec hw_low = low, hw_top = top;
  hw_low.video.encoder = hw_top.video.encoder = "h264_nvenc";
  Status hw = check_vod_ladder(hw_low, hw_top, software());
  ASSERT_FALSE(hw);
  EXPECT_EQ(hw.error().message(), "VOD ladder encoder is not yet validated for shared startup");
}

TEST(Ladder, VideoRateWithin) {
  EXPECT_TRUE(video_rate_within(2 * 624'000 + 256'000, 624'000));
  // One bit per second above the exact half is already refused.
  EXPECT_FALSE(video_rate_within(2 * 624'000 + 256'000, 624'001));
  // A bandwidth that only covers the allowance leaves nothing for video, even at rate 0.
  EXPECT_FALSE(video_rate_within(256'000, 0));
}

TEST(Ladder, PreparationEvidence) {
  // A fixed time makes the age limits exact: 30 s passes and 31 s does not, whatever the real
  // clock reads.
  const Time now = Time::from_unix(1'800'000'000);
  struct Case {
    const char* name;
    Duration production, media;
    Duration age;
    int64_t slots;
    bool ready;
  } cases[] = {
      {"6 s in 2 s with 2 slots", 2s, 6s, 1s, 2, true},
      {"6 s in 2 s with 3 slots", 2s, 6s, 1s, 3, false},
      {"31 s old", 1s, 6s, 31s, 2, false},
      {"30 s old", 1s, 6s, 30s, 2, true},
      {"in the future", 1s, 6s, -1s, 2, false},
      {"no production facts", 0s, 6s, 1s, 2, false},
      {"no slots", 1s, 6s, 1s, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The production time is derived as now minus the age, so the row with -1 s lies one second in
    // the future.
    EXPECT_EQ(
        ladder_preparation_ready(c.production, c.media,
                                 Time::from_unix(0, now.unix_nano() - c.age.count()), now, c.slots),
        c.ready);
  }
}

// The higher rung is listed first to keep two rules apart: the streams come out as 1504000 then
// 4000000, while the sound still points to aaaa, the first member given.
TEST(Ladder, MasterByBandwidthWithTheFirstMembersSound) {
  auto top_vod = std::make_shared<VodOptions>(*vod(4'000'000));
  auto low_vod = std::make_shared<VodOptions>(*vod(1'504'000));
  low_vod->audio_language = "en\",URI=\"x";  // a tag from a file cannot break the line
  const std::vector<LadderMember> members = {
      {.id = "aaaa",
       .codecs = "avc1.64001F,mp4a.40.2",
       .width = 1280,
       .height = 720,
       .vod = top_vod},
      {.id = "bbbb",
       .codecs = "avc1.64001E,mp4a.40.2",
       .width = 640,
       .height = 360,
       .vod = low_vod},
  };
  EXPECT_EQ(
      vod_ladder_master(members),
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",LANGUAGE=\"en\",CHANNELS=\"2\","
      "DEFAULT=YES,AUTOSELECT=YES,URI=\"../aaaa/audio.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1504000,CODECS=\"avc1.64001E,mp4a.40.2\",RESOLUTION=640x360,"
      "FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"audio\"\n../bbbb/video.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=4000000,CODECS=\"avc1.64001F,mp4a.40.2\",RESOLUTION=1280x720,"
      "FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"audio\"\n../aaaa/video.m3u8\n");
}

TEST(Ladder, WarmOffers) {
  EXPECT_EQ(ladder_warm_offer(true, 10, 100), 11);
  // Segment 99 is the last of 100, so there is no next one to prepare.
  EXPECT_EQ(ladder_warm_offer(true, 99, 100), std::nullopt);
  EXPECT_EQ(ladder_warm_offer(false, 10, 100), std::nullopt);
}

}  // namespace
}  // namespace vc::playback

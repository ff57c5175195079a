// The adaptive ladder started for real: two rungs of a 1080p clip through
// the manager, the real VOD state and rendition cache, and FFmpeg.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4.h"
#include "playback/container/rendition_checks.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "playback/vod/vod_family.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr int64_t kFilmMs = 30'000;

// A 30 s 1920×1080 H.264 + AAC film with a keyframe every 2 s, made once.
const std::string& film() {
  static testing::TempDir dir;
  static std::string path = [] {
    std::string p = dir.file("film.mkv");
    Status st = lavfi::make_with_ffmpeg(p, {"-y",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "testsrc2=size=1920x1080:rate=24",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "sine=frequency=440:sample_rate=48000",
                                            "-t",
                                            "30",
                                            "-c:v",
                                            "libx264",
                                            "-preset",
                                            "ultrafast",
                                            "-g",
                                            "48",
                                            "-pix_fmt",
                                            "yuv420p",
                                            "-c:a",
                                            "aac"});
    EXPECT_TRUE(st) << st.error().message();
    return p;
  }();
  return path;
}

std::shared_ptr<const VodOptions> rung_vod(int64_t rate) {
  auto o = std::make_shared<VodOptions>();
  o->duration_ms = kFilmMs;
  o->frame_rate = 24;
  o->bandwidth = 2 * rate + kLadderAudioAllowance;
  o->video_range = "SDR";
  o->codecs = "avc1.64001f,mp4a.40.2";
  o->separate_audio = true;
  o->audio_channels = 2;
  o->audio_language = "en";
  return o;
}

Spec rung(const std::string& path, int64_t width, int64_t height, int64_t rate) {
  return {.file_id = 7,
          .play_id = "play",
          .user_id = 3,
          .path = path,
          .mode = Mode::Transcode,
          .video = {.codec = "h264",
                    .width = width,
                    .height = height,
                    .bit_depth = 8,
                    .encoder = "libx264"},
          .audio = {.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000},
          .max_bitrate = rate,
          .vod = rung_vod(rate)};
}

Spec low_rung(const std::string& path = film()) {
  return rung(path, 320, 180, 300'000);
}
Spec top_rung(const std::string& path = film()) {
  return rung(path, 640, 360, 900'000);
}

// A manager with two conversions, as a small server has. Its steady clock
// steps 100 ms at each reading, so a rung's start-up production reads as
// 100 ms (a few steps when readings interleave) however loaded the machine
// is: fast enough for two slots, too slow for 64.
struct LadderFixture {
  // The budgets are long here unless a case is about them: a loaded
  // machine may take more than 3 s to start FFmpeg twice, or 6 s for a
  // segment.
  explicit LadderFixture(std::string ffmpeg = "ffmpeg", int64_t limit = 2,
                         Duration start_budget = 60s, Duration segment_budget = 60s) {
    auto [logger, rec] = testing::LogRecorder::make();
    lines = rec;
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        std::move(ffmpeg), dir.path(), 60s, limit, logger, caps,
        ManagerOptions{.clock = &clock,
                       .ladder_start_budget = start_budget,
                       .ladder_segment_budget = segment_budget,
                       .resources = {.free = [](const std::string&) -> Result<uint64_t> {
                         return uint64_t{1} << 40;
                       }}});
  }
  ~LadderFixture() { m->stop_all(); }
  testing::SteppingClock clock{100ms};
  testing::TempDir dir;
  std::shared_ptr<testing::LogRecorder> lines;
  std::unique_ptr<Manager> m;
};

std::string body(Session& s, const std::string& name) {
  auto f = s.vod_file(Context{}, name);
  EXPECT_TRUE(f) << name << ": " << (f ? "" : f.error().message());
  return f ? f->first : "";
}

// Frames and size of a file, as FFprobe decodes it to the end.
struct Probed {
  int64_t frames = 0;
  int64_t width = 0;
  int64_t height = 0;
};
Probed probe_video(const std::string& file) {
  io::StringWriter out;
  auto cmd =
      ffexec::command(Context{}, "ffprobe",
                      {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                       "stream=nb_read_frames,width,height", "-of", "csv=p=0", file});
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  Probed p;
  std::sscanf(out.str().c_str(), "%ld,%ld,%ld", &p.width, &p.height, &p.frames);
  return p;
}

int64_t audio_packets(const std::string& file) {
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffprobe",
                             {"-v", "error", "-count_packets", "-select_streams", "a:0",
                              "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", file});
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return std::atoll(out.str().c_str());
}

TEST(LadderStart, TwoRungsPlayToTheEndUnderOneMaster) {
  LadderFixture f;
  auto started = f.m->start_vod_ladder(Context{}, low_rung(), top_rung());
  ASSERT_TRUE(started) << started.error().message();
  Session& low = **started;
  const std::vector<std::string> ids = low.adaptive_member_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], low.id);
  auto top_found = f.m->get(ids[1]);
  ASSERT_TRUE(top_found);
  Session& top = **top_found;
  EXPECT_EQ(top.adaptive_member_ids(), ids);
  EXPECT_TRUE(low.vod()->shares_rendition());
  EXPECT_TRUE(top.vod()->shares_rendition());

  // One master for both, the same from either member; the codec texts come
  // from the encoded inits.
  std::string master = body(low, "master.m3u8");
  EXPECT_EQ(body(top, "master.m3u8"), master);
  master = std::regex_replace(master, std::regex(low.id), "LOW");
  master = std::regex_replace(master, std::regex(top.id), "TOP");
  master = std::regex_replace(master, std::regex("avc1\\.[0-9A-F]{6}"), "avc1.XXXXXX");
  EXPECT_EQ(master,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Audio\",LANGUAGE=\"en\","
            "CHANNELS=\"2\",DEFAULT=YES,AUTOSELECT=YES,URI=\"../LOW/audio.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=856000,CODECS=\"avc1.XXXXXX,mp4a.40.2\","
            "RESOLUTION=320x180,FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"audio\"\n"
            "../LOW/video.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2056000,CODECS=\"avc1.XXXXXX,mp4a.40.2\","
            "RESOLUTION=640x360,FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"audio\"\n"
            "../TOP/video.m3u8\n");

  // Both rungs, read to the end, decode whole; segment n of each begins
  // with an independent picture at the same time, so a switch is seamless.
  const int64_t n = low.segments();
  ASSERT_EQ(top.segments(), n);
  std::string low_init = body(low, "init.mp4");
  std::string top_init = body(top, "init.mp4");
  std::string low_all = low_init, top_all = top_init, sound = body(low, "audio-init.mp4");
  for (int64_t i = 0; i < n; ++i) {
    SCOPED_TRACE(fmt::format("segment {}", i));
    const std::string name = fmt::format("v{:05}.m4s", i);
    const std::string a = body(low, name), b = body(top, name);
    auto at_a = hls_video_boundary(low_init, a);
    auto at_b = hls_video_boundary(top_init, b);
    ASSERT_TRUE(at_a) << at_a.error().message();
    ASSERT_TRUE(at_b) << at_b.error().message();
    EXPECT_EQ(*at_a, *at_b);
    low_all += a;
    top_all += b;
    sound += body(low, fmt::format("a{:05}.m4s", i));
  }
  struct Case {
    const char* name;
    const std::string& bytes;
    int64_t width, height;
  } cases[] = {{"low", low_all, 320, 180}, {"top", top_all, 640, 360}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = f.dir.file(std::string(c.name) + ".mp4");
    ASSERT_TRUE(io::write_file_atomic(file, c.bytes));
    Probed p = probe_video(file);
    EXPECT_EQ(p.frames, kFilmMs / 1000 * 24);
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
  }
  const std::string sound_file = f.dir.file("sound.mp4");
  ASSERT_TRUE(io::write_file_atomic(sound_file, sound));
  // 30 s of 48 kHz AAC is about 1406 frames of 1024 samples.
  EXPECT_NEAR(audio_packets(sound_file), 1406, 3);

  // Stopping one member stops the other.
  f.m->stop(top.id);
  EXPECT_FALSE(f.m->get(low.id));
  EXPECT_TRUE(low.vod()->viewer_stopped());
  EXPECT_TRUE(testing::eventually([&] { return top.family()->warm_done().closed(); }));
}

TEST(LadderStart, TheLowerRungServingASegmentWarmsTheNextOnTheHigher) {
  LadderFixture f;
  auto started = f.m->start_vod_ladder(Context{}, low_rung(), top_rung());
  ASSERT_TRUE(started) << started.error().message();
  Session& low = **started;
  auto top = f.m->get(low.adaptive_member_ids()[1]);
  ASSERT_TRUE(top);
  // The two start-ups are cached; serving segment 2 of the lower rung adds
  // that segment, and the warm-up adds segment 3 of the higher one.
  EXPECT_EQ(f.m->renditions().counts().entries, 2);
  body(low, "v00002.m4s");
  // An entry counts from its production's start: wait for it to be held.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto c = f.m->renditions().counts();
        return c.entries == 4 && c.flights == 0;
      },
      90s));
  // Segment 3 of the higher rung is now held: asking for it starts no run.
  const int64_t runs = f.lines->count("playback run started");
  body(**top, "v00003.m4s");
  EXPECT_EQ(f.lines->count("playback run started"), runs);
}

TEST(LadderStart, RefusalsLeaveNoSessionBehind) {
  const std::string missing = "/nonexistent/film.mkv";
  struct Case {
    const char* name;
    std::function<Spec()> low, top;
    int64_t limit;
    std::string want;  // a part of the error
    Duration start_budget = 60s;
  } cases[] = {
      {"a contract field differs", [] { return low_rung(); },
       [] {
         Spec s = top_rung();
         auto o = std::make_shared<VodOptions>(*s.vod);
         o->frame_rate = 25;
         s.vod = o;
         return s;
       },
       2, "VOD ladder variants have incompatible or unsafe media contracts"},
      {"a hardware encoder",
       [] {
         Spec s = low_rung();
         s.video.encoder = "h264_nvenc";
         return s;
       },
       [] {
         Spec s = top_rung();
         s.video.encoder = "h264_nvenc";
         return s;
       },
       2, "VOD ladder encoder is not yet validated for shared startup"},
      {"one conversion free", [] { return low_rung(); }, [] { return top_rung(); }, 1,
       "too many playback sessions"},
      {"no source", [&] { return low_rung(missing); }, [&] { return top_rung(missing); }, 2,
       "stat /nonexistent/film.mkv"},
      // 100 ms for a 6 s start-up is more than 64 slots allow (6 s / (64 × 1.25)).
      {"too slow for 64 slots", [] { return low_rung(); }, [] { return top_rung(); }, 64,
       "with 64 configured slots, or evidence expired"},
      {"a rung not started within its budget", [] { return low_rung(); }, [] { return top_rung(); },
       2, "VOD ladder cannot meet its preparation budget: startup exceeded 1ms", 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderFixture f("ffmpeg", c.limit, c.start_budget);
    auto started = f.m->start_vod_ladder(Context{}, c.low(), c.top());
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), HasSubstr(c.want));
    EXPECT_TRUE(f.m->sessions().empty());
    auto records = f.lines->records();
    auto refused = std::find_if(records.begin(), records.end(), [](const log::Record& r) {
      return r.message == "VOD ladder refused";
    });
    ASSERT_NE(refused, records.end());
    EXPECT_EQ(refused->level, static_cast<int>(log::Level::Debug));
  }
}

TEST(LadderStart, TooSlowIsTheBudgetError) {
  LadderFixture f("ffmpeg", 64);
  auto started = f.m->start_vod_ladder(Context{}, low_rung(), top_rung());
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().is(kErrLadderBudget));
  EXPECT_THAT(started.error().message(),
              HasSubstr("VOD ladder cannot meet its preparation budget: 6s media took "));
}

TEST(LadderStart, ASegmentOverItsBudgetIsTheBudgetError) {
  LadderFixture f("ffmpeg", 2, 60s, 1ms);
  auto started = f.m->start_vod_ladder(Context{}, low_rung(), top_rung());
  ASSERT_TRUE(started) << started.error().message();
  // Segment 4 is not made yet: FFmpeg cannot make it within 1 ms.
  auto seg = (*started)->vod_file(Context{}, "v00004.m4s");
  ASSERT_FALSE(seg);
  EXPECT_TRUE(seg.error().is(kErrLadderBudget)) << seg.error().message();
  EXPECT_EQ(seg.error().kind(), ErrorKind::Busy);
}

TEST(LadderStart, ASourceChangedWhileTheRungsStartLeavesNoSession) {
  testing::TempDir dir;
  const std::string copy = dir.file("film.mkv");
  auto bytes = io::read_file(film());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(io::write_file_atomic(copy, *bytes));
  // FFmpeg that rewrites the source as it starts.
  const std::string ffmpeg = dir.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(
      ffmpeg,
      fmt::format("#!/bin/sh\ntouch -d '2001-02-03 04:05:06' '{}'\nexec ffmpeg \"$@\"\n", copy),
      0755));
  LadderFixture f(ffmpeg);
  auto started = f.m->start_vod_ladder(Context{}, low_rung(copy), top_rung(copy));
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              ::testing::AnyOf(HasSubstr("VOD source changed while the ladder prepared"),
                               HasSubstr("rendition source or output changed")));
  EXPECT_TRUE(f.m->sessions().empty());
}

}  // namespace
}  // namespace vc::playback

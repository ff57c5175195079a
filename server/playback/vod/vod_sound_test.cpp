// The rules of a packaged segment's wait for its converted sound: when a
// request replaces the sound run and when it waits for it, the one timer of
// the wait, and the end of replacing. The waits are shortened through the
// manager's options, and FFmpeg's sound runs are held to a few times the
// play's speed by a wrapper, so a run's reach is bounded while the test
// looks at it.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "hwdevice/hwcaps.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "playback/vod/vod.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double kFrame = 1024.0 / 48'000;  // one AAC frame, s

// A 40 s 160×90 H.264 + AC-3 MP4 with a keyframe every 2 s and no
// B-frames (so a segment's first decode time is its bound), made once.
struct Clip {
  std::string path;
  int64_t duration_ms = 0;
  std::vector<int64_t> keyframes;
};

const Clip& clip40() {
  static testing::TempDir dir;
  static Clip c = [] {
    Clip c;
    c.path = dir.file("c.mp4");
    make_lavfi_film(c.path, 40,
                    {"-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "48", "-pix_fmt",
                     "yuv420p", "-c:a", "ac3"});
    FilmFacts facts = film_facts(c.path);
    c.keyframes = std::move(facts.keyframes);
    c.duration_ms = facts.duration_ms;
    return c;
  }();
  return c;
}

// The clip's picture copied, its sound converted to AAC.
Spec converted(const Clip& c) {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = c.duration_ms;
  vod->keyframes = c.keyframes;
  vod->frame_rate = 24;
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = c.path,
          .mode = Mode::Remux,
          .video = {.codec = "h264", .copy = true},
          .audio = {.index = 1,
                    .codec = "aac",
                    .copy = false,
                    .channels = 1,
                    .bitrate = 128000,
                    .source_rate = 48000},
          .vod = vod};
}

// An FFmpeg whose sound runs read at rate times the play's speed; with
// ignore_seek they also leave out their start point (the seek and the trim
// of the sound before it) and convert from 0.
std::string sound_ffmpeg(const testing::TempDir& bin, int rate, bool ignore_seek = false) {
  std::string path = bin.file("ffmpeg");
  std::string script = fmt::format(
      "#!/bin/sh\n"
      "case \"$*\" in\n"
      "*\\ s[0-9]*-init.mp4*)\n"
      "  {}exec ffmpeg -readrate {} \"$@\";;\n"
      "esac\n"
      "exec ffmpeg \"$@\"\n",
      ignore_seek
          ? "skip=0\n  for a do\n    shift\n    if [ $skip = 1 ]; then skip=0; continue; fi\n"
            "    if [ \"$a\" = -ss ]; then skip=1; continue; fi\n"
            "    a=$(printf %s \"$a\" | sed 's/atrim=start_pts=[0-9]*/atrim=start_pts=0/')\n"
            "    set -- \"$@\" \"$a\"\n  done\n  "
          : "",
      rate);
  EXPECT_TRUE(io::write_file_atomic(path, script, 0755));
  return path;
}

struct Fixture {
  Fixture(std::string ffmpeg, Duration sound_wait, Duration sound_far) {
    auto [logger, rec] = testing::LogRecorder::make();
    lines = rec;
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        std::move(ffmpeg), dir.path(), 60s, 4, logger, caps,
        ManagerOptions{.clock = &clock,
                       .sound_wait = sound_wait,
                       .sound_far = sound_far,
                       .resources = {.free = [](const std::string&) -> Result<uint64_t> {
                         return uint64_t{1} << 40;
                       }}});
  }
  ~Fixture() { m->stop_all(); }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<testing::LogRecorder> lines;
  std::unique_ptr<Manager> m;
};

// The start_ms of each "playback sound run started" line, in order.
std::vector<int64_t> sound_starts(const testing::LogRecorder& lines) {
  std::vector<int64_t> out;
  for (const auto& r : lines.records()) {
    if (r.message != "playback sound run started") continue;
    for (const auto& a : r.attrs)
      if (a.key == "start_ms") out.push_back(std::get<int64_t>(a.value));
  }
  return out;
}

// The presentation times of the sound of init + segment i, s.
std::vector<double> sound_times(Session& s, const std::string& file, int64_t i) {
  auto init = s.vod_file(Context{}, "init.mp4");
  auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
  EXPECT_TRUE(init && seg) << (seg ? "" : seg.error().message());
  if (!init || !seg) return {};
  EXPECT_TRUE(io::write_file_atomic(file, init->first + seg->first));
  std::istringstream in(ffprobe_out({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                     "packet=pts_time", "-of", "csv=p=0", file}));
  std::vector<double> out;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(std::atof(line.c_str()));
  return out;
}

// The files of sound run n in the session folder.
std::set<std::string> run_files(const Session& s, int n) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(s.dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(fmt::format("s{}-", n)) || name.starts_with(fmt::format("s{}.", n)))
      out.insert(name);
  }
  return out;
}

// A request more than 10 s beyond the run's end (on the served clock, so
// 20 s of the clip beyond its sound) replaces the run. Sound runs at 5× the
// play's speed have made about 7 s of sound when the play has started
// (segment 0 is the first 6 s) and reach 16 s only about 3 s after they
// start, well after the requests below are decided.
constexpr Duration kShortFar = 10s;

// A request more than the distance beyond the current run's sound (on the
// served clock, which leads the source by 10 s) replaces the run: it is
// stopped, its unlisted files go, the new run starts 2 s before the
// segment, and the segment's sound lies on the run from 0's frame grid. A
// request within the distance waits for the running run instead.
TEST(PackagedSoundWait, ReplacesTheRunOnlyForARequestFarBeyondItsSound) {
  const Clip& c = clip40();
  struct Case {
    const char* name;
    int64_t at_us;
    bool replaces;
  };
  const Case cases[] = {
      // Beyond the run's sound, but by less than the distance.
      {"within the distance: waits", 24'000'000, false},
      {"beyond the distance: replaces", 36'000'000, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testing::TempDir bin;
    Fixture f(sound_ffmpeg(bin, 5), 30s, kShortFar);
    auto s = f.m->start(Context{}, converted(c));
    ASSERT_TRUE(s) << s.error().message();
    Session& session = **s;
    ASSERT_TRUE(session.vod()->packaged());
    ASSERT_EQ(sound_starts(*f.lines), std::vector<int64_t>{0});
    int64_t k = session.vod()->segment_at(cs.at_us);
    int64_t bound = session.vod()->bounds()[k];
    auto times = sound_times(session, f.dir.file("far.mp4"), k);
    ASSERT_FALSE(times.empty());
    if (!cs.replaces) {
      EXPECT_EQ(sound_starts(*f.lines), std::vector<int64_t>{0});
    } else {
      // The segment's first decode time is its bound (no B-frames).
      EXPECT_EQ(sound_starts(*f.lines), (std::vector<int64_t>{0, bound / 1000 - 2000}));
      // The old run ended when it was replaced and never writes again;
      // every piece file of it that is left is one its playlist lists (it
      // keeps serving what it holds).
      auto kept = run_files(session, 1);
      auto listed = io::read_file(path::join(session.dir, "s1.m3u8"));
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_TRUE(kept.contains("s1-00000.m4s"));
      for (const auto& name : kept)
        if (name.ends_with(".m4s")) {
          EXPECT_NE(listed->find(name), std::string::npos) << name;
        }
      ASSERT_TRUE(testing::eventually([&] { return !session.vod()->has_live_run(); }));
      EXPECT_EQ(run_files(session, 1), kept);
    }
    // Every frame of the segment's sound once, on the grid of the sound
    // from 0 (whose priming frame starts at 10 s less one frame), from the
    // segment's start on.
    EXPECT_GE(times.front(), static_cast<double>(bound) / 1e6 + 10 - 1e-6);
    EXPECT_LT(times.front(), static_cast<double>(bound) / 1e6 + 10 + kFrame);
    for (size_t i = 0; i < times.size(); ++i) {
      double frames = (times[i] - 10 + kFrame) / kFrame;
      ASSERT_NEAR(frames, std::round(frames), 1e-4) << i << " at " << times[i];
      if (i > 0) {
        ASSERT_NEAR(times[i] - times[i - 1], kFrame, 1e-6) << i << " at " << times[i];
      }
    }
    EXPECT_EQ(f.lines->count("playback sound run failed"), 0);
  }
}

// A run that has not made the segment's sound when the wait's one timer
// ends fails the request, though the run made sound all along (each piece
// it wrote woke the wait): the timer is not started again per wake-up.
TEST(PackagedSoundWait, OneTimerEndsTheWaitForSoundNotMadeInTime) {
  const Clip& c = clip40();
  testing::TempDir bin;
  // At three times the play's speed the run needs about 11 s for the
  // segment at 34 s; the start of the play needs about 1 s of it, which a
  // sanitizer build on a busy machine can stretch past 3 s: the wait leaves
  // the start room and still ends well before the far segment is made.
  Fixture f(sound_ffmpeg(bin, 3), 6s, 35s);
  auto s = f.m->start(Context{}, converted(c));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  int64_t k = session.vod()->segment_at(34'000'000);
  auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", k));
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().message(),
            fmt::format("segment {}: the sound was not converted in time", k));
  EXPECT_TRUE(seg.error().is(kSegmentNotReady));
  EXPECT_EQ(sound_starts(*f.lines), std::vector<int64_t>{0}) << "the run was waited for";
  EXPECT_TRUE(session.vod()->packaged()) << "a late sound keeps the packager";
}

// Runs that keep missing the segment's sound are replaced three times
// within one wait; the fourth start fails the request with that count and
// starts nothing.
TEST(PackagedSoundWait, TheFourthStartForOneSegmentFails) {
  const Clip& c = clip40();
  testing::TempDir bin;
  // Sound runs that leave out their start point convert from 0: each new
  // run's sound is as far from the segment as the first's.
  Fixture f(sound_ffmpeg(bin, 5, true), 30s, kShortFar);
  auto s = f.m->start(Context{}, converted(c));
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  int64_t k = session.vod()->segment_at(36'000'000);
  auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", k));
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().message(),
            fmt::format("segment {}: the sound run was replaced 3 times", k));
  auto starts = sound_starts(*f.lines);
  ASSERT_EQ(starts.size(), 4u);
  int64_t from = session.vod()->bounds()[k] / 1000 - 2000;
  EXPECT_EQ(starts, (std::vector<int64_t>{0, from, from, from}));
  EXPECT_EQ(f.lines->count("playback sound run failed"), 0);
}

}  // namespace
}  // namespace vc::playback

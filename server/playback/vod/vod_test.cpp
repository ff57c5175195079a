#include "playback/vod/vod.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/fmp4_testing.h"
#include "playback/container/iframes.h"
#include "playback/decision/audio_target.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/manager_test_peer.h"
#include "playback/sessions/session_testing.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<int64_t> every(int64_t step_us, int64_t until_us) {
  std::vector<int64_t> out;
  for (int64_t t = 0; t < until_us; t += step_us) out.push_back(t);
  return out;
}

TEST(VodBounds, ConvertedAndCopiedTitles) {
  struct Case {
    const char* name;
    int64_t duration_ms;
    bool copied;
    std::vector<int64_t> keyframes;
    std::vector<int64_t> want;
    std::optional<int64_t> lead_end = std::nullopt;
  };
  const Case cases[] = {
      {"converted 7.4 s is one segment", 7400, false, {}, {0, 7'400'000}},
      {"converted 7.6 s keeps a last segment of 1.6 s", 7600, false, {}, {0, 6'000'000, 7'600'000}},
      {"converted 1 s still starts at 0", 1000, false, {}, {0, 1'000'000}},
      {"copied 20 s on 2 s keyframes",
       20000,
       true,
       every(2'000'000, 20'000'000),
       {0, 6'000'000, 12'000'000, 18'000'000, 20'000'000}},
      {"copied 19 s: the keyframe 1 s before the end is no bound",
       19000,
       true,
       every(2'000'000, 19'000'000),
       {0, 6'000'000, 12'000'000, 19'000'000}},
      {"copied with converted first pictures: their end is a bound, the next 6 s on",
       18000,
       true,
       {-1'333'333, 2'666'667, 6'666'667, 10'666'667, 14'666'667},
       {0, 2'666'667, 10'666'667, 18'000'000},
       2'666'667},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VodOptions o{.duration_ms = c.duration_ms, .keyframes = c.keyframes};
    EXPECT_EQ(vod_bounds(o, c.copied, c.lead_end), c.want);
  }
}

// Which plays convert their first pictures: copied H.264 whose first
// keyframe lies before the file's 0, with a keyframe after 0 that leaves a
// last segment, made by this play alone and with the sound in its
// segments.
TEST(VodBounds, PlaysThatConvertTheirFirstPictures) {
  auto base = [] {
    auto vod = std::make_shared<VodOptions>();
    vod->duration_ms = 20000;
    vod->keyframes = {-1'333'333, 2'666'667, 6'666'667};
    return Spec{.video = {.codec = "h264", .copy = true}, .vod = vod};
  };
  struct Case {
    const char* name;
    std::function<void(Spec&, VodOptions&)> change;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"a keyframe before 0", [](Spec&, VodOptions&) {}, 2'666'667},
      {"the first keyframe at 0", [](Spec&, VodOptions& o) { o.keyframes.front() = 0; },
       std::nullopt},
      {"converted video", [](Spec& s, VodOptions&) { s.video.copy = false; }, std::nullopt},
      {"HEVC", [](Spec& s, VodOptions&) { s.video.codec = "hevc"; }, std::nullopt},
      {"sound of its own", [](Spec&, VodOptions& o) { o.separate_audio = true; }, std::nullopt},
      {"shared output", [](Spec& s, VodOptions&) { s.shared_output = true; }, std::nullopt},
      {"no keyframe after 0", [](Spec&, VodOptions& o) { o.keyframes = {-1'333'333}; },
       std::nullopt},
      {"the keyframe after 0 too near the end",
       [](Spec&, VodOptions& o) {
         o.keyframes = {-1'333'333, 19'000'000};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec s = base();
    auto vod = std::make_shared<VodOptions>(*s.vod);
    c.change(s, *vod);
    s.vod = vod;
    EXPECT_EQ(lead_gop_end(s), c.want);
  }
}

// A manager whose FFmpeg is whatever the test names; nothing runs unless a
// test asks for a segment.
struct VodFixture {
  explicit VodFixture(std::string ffmpeg = "ffmpeg", Duration wait = 30s, int64_t session_bytes = 0,
                      Duration vod_ahead = 0s) {
    auto [logger, rec] = testing::LogRecorder::make();
    lines = rec;
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        std::move(ffmpeg), dir.path(), 60s, 4, logger, caps,
        ManagerOptions{.clock = &clock,
                       .segment_wait = wait,
                       .resources = {.max_session_bytes = session_bytes,
                                     .vod_ahead = vod_ahead,
                                     .free = [](const std::string&) -> Result<uint64_t> {
                                       return uint64_t{1} << 40;
                                     }}});
  }
  ~VodFixture() { m->stop_all(); }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<testing::LogRecorder> lines;
  std::unique_ptr<Manager> m;
};

constexpr int64_t kClipMs = 120'000;

Spec remux_spec() {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = kClipMs;
  vod->keyframes = every(2'000'000, kClipMs * 1000);
  vod->frame_rate = 24;
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = clip_for_runs(),
          .mode = Mode::Remux,
          .video = {.codec = "h264", .copy = true},
          .audio = {.index = 1, .codec = "aac", .copy = true},
          .vod = vod};
}

Spec converted_spec() {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = kClipMs;
  vod->frame_rate = 24;
  return {
      .file_id = 1,
      .play_id = "play",
      .user_id = 1,
      .path = clip(),
      .mode = Mode::Transcode,
      .video = {.codec = "h264", .width = 640, .height = 360, .encoder = "libx264"},
      .audio = {.index = 1, .codec = "aac", .channels = 2, .bitrate = 128000, .source_rate = 48000},
      .vod = vod};
}

// A state made directly, for the placement tables; it starts no run.
struct Placement {
  explicit Placement(Spec s) : spec(std::move(s)) {
    auto made = VodState::create(*f.m, session, Context{}, spec, {});
    EXPECT_TRUE(made) << made.error().message();
    if (made) v = *made;
  }
  VodFixture f;
  std::shared_ptr<Session> session = std::make_shared<Session>();
  Spec spec;
  std::shared_ptr<VodState> v;
};

TEST(VodPlacement, SeekTargetsOnCopiedVideo) {
  Spec spec = remux_spec();
  auto vod = std::make_shared<VodOptions>(*spec.vod);
  vod->duration_ms = 30000;
  vod->keyframes = {0, 3'000'000, 8'000'000, 8'100'000, 14'000'000};
  vod->frame_rate = 24;
  spec.vod = vod;
  spec.audio = {.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000};
  Placement p(spec);
  ASSERT_TRUE(p.v);
  ASSERT_EQ(p.v->bounds(), (std::vector<int64_t>{0, 8'000'000, 14'000'000, 30'000'000}));
  // The converted sound's frame boundary before 3.5 s lies at least 150 ms
  // after the keyframe, so it is the output start.
  EXPECT_EQ(frame_at_or_before(spec.audio, 3'500'000), 3'498'666);
  EXPECT_EQ(p.v->seek_target(0), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(p.v->seek_target(1), (std::pair<int64_t, int64_t>{3'000'000, 3'498'666}));
  EXPECT_EQ(p.v->seek_target(2),
            (std::pair<int64_t, int64_t>{14'000'000, *frame_at_or_before(spec.audio, 14'500'000)}));

  Spec copied_sound = spec;
  copied_sound.audio = {.index = 1, .codec = "aac", .copy = true};
  Placement q(copied_sound);
  ASSERT_TRUE(q.v);
  EXPECT_EQ(q.v->seek_target(1), (std::pair<int64_t, int64_t>{3'000'000, 3'500'000}));
  // A refused keyframe is never a start again.
  q.v->refuse_start(3'000'000);
  EXPECT_EQ(q.v->seek_target(1), (std::pair<int64_t, int64_t>{0, 0}));

  auto only_zero = std::make_shared<VodOptions>(*vod);
  only_zero->keyframes = {0, 6'000'000, 6'100'000, 14'000'000};
  Spec z = copied_sound;
  z.vod = only_zero;
  Placement r(z);
  ASSERT_TRUE(r.v);
  ASSERT_EQ(r.v->bounds()[1], 6'000'000);
  EXPECT_EQ(r.v->seek_target(1), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST(VodPlacement, AnchorSnapsRunStartsOntoThePlan) {
  Placement conv(converted_spec());
  ASSERT_TRUE(conv.v);
  EXPECT_EQ(conv.v->frame_tolerance(), 50'000);
  struct Case {
    int64_t t;
    int64_t want;
  };
  const Case converted[] = {{12'030'000, 12'000'000},
                            {12'070'000, 12'070'000},
                            {11'960'000, 12'000'000},
                            {11'940'000, 11'940'000},
                            {0, 0}};
  for (const auto& c : converted) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(conv.v->anchor(c.t), c.want);
  }
  Placement copy(remux_spec());
  ASSERT_TRUE(copy.v);
  const Case copied[] = {{4'040'000, 4'000'000}, {4'060'000, 4'060'000}, {3'999'000, 4'000'000}};
  for (const auto& c : copied) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(copy.v->anchor(c.t), c.want);
  }
  // segment_at clamps at both ends.
  EXPECT_EQ(copy.v->segment_at(-5), 0);
  EXPECT_EQ(copy.v->segment_at(kClipMs * 1000), copy.v->segments() - 1);
  EXPECT_EQ(copy.v->segment_at(6'000'000), 1);
  EXPECT_EQ(copy.v->segment_at(5'999'999), 0);
}

// ---- whole plays on the real FFmpeg ----

struct Packet {
  int stream = 0;
  double pts = 0;
  double dur = 0;
};

// Every packet of a file, as FFprobe reads them.
std::vector<Packet> packets(const std::string& file) {
  io::StringWriter out;
  auto cmd =
      ffexec::command(Context{}, "ffprobe",
                      {"-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time",
                       "-of", "csv=p=0", file});
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<Packet> got;
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f.size() < 3) continue;
    got.push_back({std::atoi(f[0].c_str()), std::atof(f[1].c_str()), std::atof(f[2].c_str())});
  }
  return got;
}

// The init and every segment of the session, concatenated, in the order
// given (indexes), then put back in segment order.
std::string read_play(Session& s, const std::vector<int64_t>& order) {
  std::map<int64_t, std::string> segs;
  for (int64_t i : order) {
    auto seg = s.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    EXPECT_TRUE(seg) << i << ": " << seg.error().message();
    if (seg) segs[i] = std::move(seg->first);
  }
  auto init = s.vod_file(Context{}, "init.mp4");
  EXPECT_TRUE(init) << init.error().message();
  std::string all = init ? init->first : "";
  for (auto& [i, b] : segs) all += b;
  return all;
}

// What the concatenated play must show: each video frame once, from the
// 10 s lead on, sound without gaps or overlaps over half a frame, sound
// beginning within a frame of the picture.
// `join_at` (fragment time, s) names the one seam where a seek run's first
// piece was served before the pieces in front of it were made: its sound
// starts late by design (the run's sound begins on a frame after its
// start), and a join only ever changes a piece as it is placed, so that
// piece's sound may start up to 300 ms late there, never early.
void expect_whole_play(const std::string& file, int64_t frames, double join_at = -1) {
  auto all = packets(file);
  std::vector<Packet> video, audio;
  // The encoder's priming packet carries no duration: it is not heard.
  for (const auto& p : all)
    if (p.stream == 0 || p.dur > 0) (p.stream == 0 ? video : audio).push_back(p);
  auto by_pts = [](const Packet& a, const Packet& b) { return a.pts < b.pts; };
  std::sort(video.begin(), video.end(), by_pts);
  std::sort(audio.begin(), audio.end(), by_pts);
  ASSERT_EQ(static_cast<int64_t>(video.size()), frames);
  ASSERT_FALSE(audio.empty());
  EXPECT_NEAR(video.front().pts, 10.0, 0.002);
  const double frame = 1.0 / 24;
  for (size_t i = 1; i < video.size(); ++i) {
    SCOPED_TRACE(fmt::format("video packet at {}", video[i].pts));
    ASSERT_NEAR(video[i].pts - video[i - 1].pts, frame, frame / 2);
  }
  const double aframe = 1024.0 / 48000;
  for (size_t i = 1; i < audio.size(); ++i) {
    SCOPED_TRACE(fmt::format("audio packet at {}", audio[i].pts));
    double gap = audio[i].pts - (audio[i - 1].pts + audio[i - 1].dur);
    if (join_at >= 0 && std::abs(audio[i].pts - join_at) < 0.3) {
      ASSERT_GT(gap, -aframe / 2);
      ASSERT_LT(gap, 0.3);
      continue;
    }
    ASSERT_NEAR(gap, 0, aframe / 2);
  }
  EXPECT_NEAR(audio.front().pts, video.front().pts, aframe + 0.001);
}

TEST(VodPlay, RemuxInitAndEverySegmentReadAsOneFile) {
  VodFixture f;
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(session.is_vod());
  EXPECT_EQ(session.segments(), 20);
  auto media = session.vod_file(Context{}, "video.m3u8");
  ASSERT_TRUE(media);
  EXPECT_EQ(media->second, "application/vnd.apple.mpegurl");
  EXPECT_NE(media->first.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos);
  std::vector<int64_t> order;
  for (int64_t i = 0; i < session.segments(); ++i) order.push_back(i);
  std::string file = f.dir.file("remux.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, read_play(session, order)));
  expect_whole_play(file, 120 * 24);
  auto hash = session.init_hash(Context{});
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->size(), 64u);
}

TEST(VodPlay, ConvertedPlayAskedFarAheadFirst) {
  VodFixture f;
  auto s = f.m->start(Context{}, converted_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_EQ(session.segments(), 20);
  std::vector<int64_t> order{15};
  for (int64_t i = 0; i < session.segments(); ++i)
    if (i != 15) order.push_back(i);
  std::string file = f.dir.file("converted.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, read_play(session, order)));
  EXPECT_GE(f.lines->count("playback run started"), 2);  // the seek started a run of its own
  expect_whole_play(file, 120 * 24, /*join_at=*/10 + 90);
}

// A converted play asked to start part way in starts on the source's own
// picture: the first picture decoded from the segment holding the start
// is the clip's picture at that segment's start in the playlist, within one
// frame (the clip has 24 a second, from 0).
TEST(VodPlay, ConvertedStartSegmentBeginsOnTheSourcePictureAtItsTime) {
  VodFixture f;
  Spec spec = converted_spec();
  spec.start_ms = 20'500;
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  auto media = session.vod_file(Context{}, "video.m3u8");
  ASSERT_TRUE(media);
  std::vector<double> starts{0};
  for (const auto& line : split(media->first, '\n'))
    if (line.starts_with("#EXTINF:"))
      starts.push_back(starts.back() + std::atof(std::string(line.substr(8)).c_str()));
  size_t k = 0;
  while (k + 1 < starts.size() && starts[k + 1] * 1000 <= spec.start_ms) ++k;
  ASSERT_LT(k + 1, starts.size());
  ASSERT_GT(k, 0u) << "the start is past the first segment";
  std::string file = f.dir.file("start.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, read_play(session, {static_cast<int64_t>(k)})));
  auto served = small_pictures(file, 1);
  ASSERT_EQ(served.size(), 1u);
  auto source = small_pictures(clip(), static_cast<int>((starts[k] + 2) * 24));
  ASSERT_GT(source.size(), static_cast<size_t>(starts[k] * 24));
  const double best = static_cast<double>(closest(source, served[0])) / 24;
  EXPECT_NEAR(best, starts[k], 1.0 / 24) << "segment " << k;
}

// Runs that go on after pausing ahead of the viewer meet the pieces of the
// run before them (their first piece a thrown-away duplicate); without a
// sound frame grid each run cuts its own frames, and the sound still goes
// on within half a frame at every seam.
TEST(VodPlay, ConvertedRunsGoingOnAfterPausesMeetWithoutAFrameGrid) {
  VodFixture f("ffmpeg", 30s, 0, 20s);
  Spec spec = converted_spec();
  spec.audio.source_rate = 0;  // no frame grid
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  auto pauses = [&] { return f.lines->count("playback run paused ahead of the player"); };
  ASSERT_TRUE(eventually([&] { return pauses() == 1; }, 60s));
  std::map<int64_t, std::string> segs;
  for (int64_t i = 0; i < session.segments(); ++i) {
    if (i == 8) {
      ASSERT_TRUE(eventually([&] { return pauses() >= 2; }, 60s));
    }
    auto seg = session.vod_file(Context{}, fmt::format("v{:05}.m4s", i));
    ASSERT_TRUE(seg) << i << ": " << seg.error().message();
    segs[i] = std::move(seg->first);
  }
  auto init = session.vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(init) << init.error().message();
  std::string all = init->first;
  for (auto& [i, b] : segs) all += b;
  std::string file = f.dir.file("converted.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, all));
  EXPECT_GE(f.lines->count("playback run goes on"), 2);
  expect_whole_play(file, 120 * 24);
}

// A cold start between keyframes with the picture converted and the sound
// copied: the seek lands on the keyframe 2 s before, and the first
// segment's sound must still begin where its picture does.
TEST(VodPlay, SeekRunBetweenKeyframesBeginsCopiedSoundWithThePicture) {
  VodFixture f;
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = 100'000;
  vod->frame_rate = 24;
  Spec spec{.file_id = 1,
            .play_id = "play",
            .user_id = 1,
            .path = gop_clip(),
            .mode = Mode::Transcode,
            .start_ms = 30'000,
            .video = {.codec = "h264", .height = 144, .encoder = "libx264"},
            .audio = {.index = 1, .codec = "aac", .copy = true},
            .vod = vod};
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  auto init = session.vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(init) << init.error().message();
  auto seg = session.vod_file(Context{}, "v00005.m4s");  // 30 s to 36 s
  ASSERT_TRUE(seg) << seg.error().message();
  std::string file = f.dir.file("seek.mp4");
  ASSERT_TRUE(io::write_file_atomic(file, init->first + seg->first));
  std::vector<Packet> video, audio;
  for (const auto& p : packets(file)) (p.stream == 0 ? video : audio).push_back(p);
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  auto first = [](const std::vector<Packet>& ps) {
    return std::min_element(ps.begin(), ps.end(),
                            [](const Packet& a, const Packet& b) { return a.pts < b.pts; })
        ->pts;
  };
  EXPECT_NEAR(first(video), 10 + 30.0, 0.002);  // served fragments carry the 10 s lead
  EXPECT_NEAR(first(audio), first(video), 1024.0 / 48000);
}

TEST(VodPlay, IdleSuspensionKeepsPinnedPiecesUntilTheirBodyCloses) {
  VodFixture f;
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  auto held = session.vod_body(Context{}, "v00000.m4s");
  ASSERT_TRUE(held) << held.error().message();
  auto count_pieces = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(session.dir))
      if (e.path().extension() == ".m4s") ++n;
    return n;
  };
  ASSERT_GT(count_pieces(), 0);
  // Idle exactly the limit: nothing happens.
  f.clock.advance(60s);
  f.m->reap_once(f.clock.now());
  EXPECT_EQ(f.lines->count("playback session idle; stopping ffmpeg and deleting its pieces"), 0);
  f.clock.advance(10s);
  f.m->reap_once(f.clock.now());
  EXPECT_EQ(f.lines->count("playback session idle; stopping ffmpeg and deleting its pieces"), 1);
  ASSERT_TRUE(f.m->get(session.id));  // the session stays
  EXPECT_FALSE(session.vod()->has_live_run() &&
               !eventually([&] { return !session.vod()->has_live_run(); }));
  // The held body's pieces (three 2 s pieces of segment 0) survive; the rest go.
  ASSERT_TRUE(eventually([&] { return count_pieces() == 3; })) << count_pieces();
  auto bytes = held->body.bytes();
  ASSERT_TRUE(bytes);
  EXPECT_GT(bytes->size(), 1000u);
  ASSERT_TRUE(held->body.close());
  EXPECT_EQ(count_pieces(), 0);
  // A later request makes the segment again.
  auto again = session.vod_file(Context{}, "v00003.m4s");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_GT(again->first.size(), 1000u);
}

TEST(VodPlay, NamesOfTheSession) {
  VodFixture f;
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  const char* missing[] = {"audio.m3u8", "audio-init.mp4", "a00000.m4s",
                           "v0000.m4s",  "v000000.m4s",    "v00020.m4s",
                           "../x.m4s",   "sub-s1.m3u8",    "index.m3u8"};
  for (const char* name : missing) {
    SCOPED_TRACE(name);
    auto got = session.vod_body(Context{}, name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kVodNotFound)) << got.error().message();
  }
  auto master = session.vod_file(Context{}, "master.m3u8");
  ASSERT_TRUE(master);
  EXPECT_TRUE(master->first.starts_with("#EXTM3U\n"));
  f.m->stop(session.id);
  auto after = session.vod_body(Context{}, "video.m3u8");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kErrSessionStopped));
}

TEST(VodPlay, IFramePlaylistOnlyWithAnIFrameStream) {
  VodFixture f;
  auto plain = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(plain) << plain.error().message();
  for (const char* name : {"iframes.m3u8"}) {
    auto got = (*plain)->vod_body(Context{}, name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sys_errno(), ENOENT);
  }
  EXPECT_EQ((*plain)->iframe_track(Context{}).error().sys_errno(), ENOENT);
  f.m->stop((*plain)->id);

  Spec spec = remux_spec();
  auto vod = std::make_shared<VodOptions>(*spec.vod);
  auto track = std::make_shared<IFrameTrack>(IFrameTrack{
      .path = "/t/iframes.mp4", .init_size = 600, .frames = {{600, 900}}, .interval_ms = 10000});
  vod->iframes =
      IFrameStream{.bandwidth = 1,
                   .codecs = "avc1.640028",
                   .width = 320,
                   .height = 180,
                   .track = [track](const Context&) -> Result<std::shared_ptr<const IFrameTrack>> {
                     return track;
                   }};
  spec.vod = vod;
  auto with = f.m->start(Context{}, spec);
  ASSERT_TRUE(with) << with.error().message();
  auto playlist = (*with)->vod_file(Context{}, "iframes.m3u8");
  ASSERT_TRUE(playlist) << playlist.error().message();
  EXPECT_EQ(playlist->first, track->playlist(kClipMs));
  EXPECT_EQ((*with)->iframe_track(Context{}).value()->path, "/t/iframes.mp4");
}

// ---- runs of a stand-in FFmpeg ----

// A stand-in FFmpeg: writes the given init under the run's init name and an
// empty playlist, says something on standard error, then stays until it
// is killed, or exits with 1 when `fails`.
std::string fake_ffmpeg(testing::TempDir& dir, const std::string& init, bool fails) {
  std::string init_file = dir.file("given-init.mp4");
  EXPECT_TRUE(io::write_file_atomic(init_file, init));
  std::string script = R"(#!/bin/sh
init=""; prev=""
for a in "$@"; do
  [ "$prev" = "-hls_fmp4_init_filename" ] && init="$a"
  prev="$a"; last="$a"
done
echo "stand-in ffmpeg working on $init" >&2
)";
  if (fails) {
    script += "echo 'stand-in failure' >&2\nexit 1\n";
  } else {
    // A look at the file's first picture (after a failed start) reads it
    // at once, as FFmpeg does a readable file. Only a run names a playlist
    // last: other looks end with "-", standard output, no file to write.
    script +=
        "case \"$*\" in *'-f null -') exit 0;; esac\n"
        "cp '" +
        init_file + "' \"$init\"\n" +
        "case \"$last\" in *.m3u8) printf '#EXTM3U\\n' > \"$last\";; esac\n" +
        "while :; do sleep 0.05; done\n";
  }
  std::string path = dir.file("ffmpeg");
  EXPECT_TRUE(io::write_file_atomic(path, script, 0755));
  return path;
}

std::string init_without_mvex() {
  using namespace mp4test;
  return box("ftyp", "iso5") + moov(1000, {trak(1, "vide", 90000, ""), trak(2, "soun", 48000, "")},
                                    /*fragmented=*/false);
}

TEST(VodRuns, InitWithoutMovieExtendsStartsEarlierAtMostThreeTimes) {
  testing::TempDir bin;
  VodFixture f(fake_ffmpeg(bin, init_without_mvex(), false));
  Spec spec = remux_spec();
  spec.start_ms = 13'000;  // segment 2, from the keyframe at 12 s
  auto s = f.m->start(Context{}, spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kUnusableInit)) << s.error().message();
  EXPECT_NE(s.error().message().find("ffmpeg did not finish it"), std::string::npos);
  EXPECT_EQ(f.lines->count("playback run started"), 4);
  EXPECT_EQ(f.lines->count(
                "playback run's first piece had no audio; started again from the keyframe before"),
            3);
}

// A play converting its first pictures needs the copied pictures' init
// first: when the copied run fails, its first segment answers that
// failure, not a wait for a segment nobody makes.
TEST(VodRuns, ConvertedFirstPicturesAnswerTheCopiedRunsFailure) {
  testing::TempDir bin;
  VodFixture f(fake_ffmpeg(bin, "", true));
  Spec spec = remux_spec();
  auto vod = std::make_shared<VodOptions>(*spec.vod);
  vod->keyframes.front() = -1'000'000;  // the first GOP begins before the file's 0
  spec.vod = vod;
  ASSERT_TRUE(lead_gop_end(spec));
  std::optional<Error> err;
  auto s = f.m->start(Context{}, spec);
  if (s) {
    ASSERT_TRUE((*s)->vod()->lead_gop());
    auto got = (*s)->vod_file(Context{}, "v00000.m4s");
    ASSERT_FALSE(got);
    err = got.error();
  } else {
    err = s.error();
  }
  EXPECT_FALSE(err->is(kSegmentNotReady)) << err->message();
  EXPECT_FALSE(err->is(kNoInitYet)) << err->message();
  EXPECT_GE(f.lines->count("playback run failed"), 1);
}

TEST(VodRuns, FailedRunReachesEveryWaiter) {
  testing::TempDir bin;
  VodFixture f(fake_ffmpeg(bin, "", true));
  Spec spec = converted_spec();
  spec.session_id = "download-1";
  auto s = f.m->open_download(spec);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::thread> waiters;
  std::vector<std::optional<Error>> errs(3);
  for (size_t i = 0; i < errs.size(); ++i)
    waiters.emplace_back([&, i] {
      auto got = (*s)->vod_body(Context{}, "v00000.m4s");
      if (!got) errs[i] = std::move(got).error();
    });
  for (auto& t : waiters) t.join();
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->as<ffexec::ExitError>()) << e->message();
  }
  // The same id finds the same session; a folder-breaking id is refused.
  auto again = f.m->open_download(spec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), s->get());
  spec.session_id = "../escape";
  EXPECT_FALSE(f.m->open_download(spec));
}

TEST(VodRuns, StalledRunWarnsWithFfmpegOutputAndTimesOut) {
  testing::TempDir bin;
  // A real init: the stall is in the pieces, which never come.
  using namespace mp4test;
  std::string init = box("ftyp", "iso5") + moov(1000, {trak(1, "vide", 90000, "")}, true);
  VodFixture f(fake_ffmpeg(bin, init, false), 1s);
  Spec spec = converted_spec();
  auto s = f.m->start(Context{}, spec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(kSegmentNotReady)) << s.error().message();
  EXPECT_EQ(s.error().message(), "segment 0 not ready after 1s");
  bool carried = false;
  for (const auto& r : f.lines->records())
    if (r.message == "playback segment not ready")
      for (const auto& a : r.attrs)
        if (const auto* text = std::get_if<std::string>(&a.value);
            a.key == "stderr" && text &&
            text->find("stand-in ffmpeg working on r1-init.mp4") != std::string::npos)
          carried = true;
  EXPECT_TRUE(carried);
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

TEST(VodLeases, StoppedProducerRetiresUntilItsLastLeaseEnds) {
  VodFixture f;
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  std::shared_ptr<Session> session = *s;
  auto first = f.m->lease_producer(session);
  auto second = f.m->lease_producer(session);
  ASSERT_TRUE(first && second);
  f.m->stop(session->id);
  EXPECT_FALSE(f.m->get(session->id));
  EXPECT_EQ(f.m->retiring(), 1);
  // The viewer is gone, the producing goes on: the folder stays.
  auto name = session->vod_body(Context{}, "v00001.m4s");
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().is(kErrSessionStopped));
  EXPECT_FALSE(session->finished());
  EXPECT_TRUE(fs::exists(session->dir));
  EXPECT_FALSE(f.m->lease_producer(session));  // no new lease on a stopped session
  (*first)->release();
  (*first)->release();  // once only
  EXPECT_EQ(f.m->retiring(), 1);
  second->reset();
  EXPECT_EQ(f.m->retiring(), 0);
  ASSERT_TRUE(eventually([&] { return session->finished(); }));
  ASSERT_TRUE(eventually([&] { return !fs::exists(session->dir); }));
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// The log records with the message, in order.
std::vector<log::Record> records_of(const testing::LogRecorder& rec, std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : rec.records())
    if (r.message == message) out.push_back(r);
  return out;
}

int64_t int_attr(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs)
    if (a.key == key)
      if (const auto* v = std::get_if<int64_t>(&a.value)) return *v;
  return -1;
}

TEST(VodRuns, NearRequestWaitsForTheRunAndAFarOneStartsItsOwn) {
  // FFmpeg reading at twice the source's speed, so the run stays near its start.
  testing::TempDir bin;
  std::string slow = bin.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(slow, "#!/bin/sh\nexec ffmpeg -readrate 2 \"$@\"\n", 0755));
  VodFixture f(slow);
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_EQ(f.lines->count("playback run started"), 1);
  // Segment 2 (12 s) lies about 10 s beyond the run: the request waits for
  // it, and a request that leaves meanwhile leaves the run running.
  CancelSource leaves(Context{}, 300ms);
  auto near = session.vod_body(leaves.context(), "v00002.m4s");
  ASSERT_FALSE(near);
  EXPECT_TRUE(near.error().is(kDeadlineExceeded)) << near.error().message();
  EXPECT_EQ(f.lines->count("playback run started"), 1);
  EXPECT_TRUE(session.vod()->has_live_run());
  // Segment 10 (60 s) is far beyond it: a run of its own starts there.
  auto far = session.vod_file(Context{}, "v00010.m4s");
  ASSERT_TRUE(far) << far.error().message();
  auto started = records_of(*f.lines, "playback run started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(int_attr(started[1], "segment"), 10);
  // Copied sound: the output starts half a second after the keyframe.
  EXPECT_EQ(int_attr(started[1], "start_ms"), 60'500);
}

bool process_gone(const std::string& pid_file) {
  auto text = io::read_file(pid_file);
  if (!text) return false;
  auto pid = parse_int(trim(*text));
  return pid && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// A seek far from the working run starts a run of its own at the asked
// segment at once, without waiting for the old run to end: the old FFmpeg
// is killed, but here a process of its own session keeps its output open,
// so the old run's end (its output drained) waits for that process, which
// the test lets go only after the seek was served. The seek's run is held
// open the same way until the end, since copying the rest of the clip can
// take less time than the old run's end, and the test watches the old run
// end while the new one still counts.
TEST(VodRuns, FarSeekStartsItsRunWithoutAwaitingTheOldRunsEnd) {
  testing::TempDir bin;
  const std::string release = bin.file("release");
  const std::string release_seek = bin.file("release-seek");
  const std::string first = bin.file("first.pid");
  struct Release {
    std::string file;
    ~Release() { (void)io::write_file_atomic(file, ""); }
  } let_go{release};
  auto hold_until = [](const std::string& file) {
    return "  setsid sh -c \"while [ ! -e '" + file + "' ]; do sleep 0.05; done\" &\n";
  };
  // The first run reads at twice the source's speed, so it stays near its
  // start; the seek's run copies at full speed.
  std::string script =
      "#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
      "case \"$last\" in\n*/r1.m3u8)\n  echo $$ > '" +
      first + "'\n" + hold_until(release) +
      "  exec ffmpeg -readrate 2 \"$@\";;\n"
      "*/r2.m3u8)\n" +
      hold_until(release_seek) + "  exec ffmpeg \"$@\";;\nesac\nexec ffmpeg \"$@\"\n";
  std::string ffmpeg = bin.file("ffmpeg");
  ASSERT_TRUE(io::write_file_atomic(ffmpeg, script, 0755));
  VodFixture f(ffmpeg);
  // Let go before the fixture ends the session, which waits for its runs.
  Release let_seek_go{release_seek};
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  VodState& vod = *session.vod();
  ASSERT_EQ(vod.live_runs(), 1);

  auto far = session.vod_file(Context{}, "v00010.m4s");
  ASSERT_TRUE(far) << far.error().message();
  auto started = records_of(*f.lines, "playback run started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(int_attr(started[1], "segment"), 10);
  EXPECT_EQ(int_attr(started[1], "run"), 2);
  // Served while the first run has not ended: its process was killed, its
  // output is still held.
  EXPECT_EQ(vod.live_runs(), 2);
  EXPECT_TRUE(eventually([&] { return process_gone(first); }));

  ASSERT_TRUE(io::write_file_atomic(release, ""));
  ASSERT_TRUE(eventually([&] { return vod.live_runs() == 1; }, 60s));
  EXPECT_TRUE(session.run_active.load());  // admission still counts the seek's run
  // It ended as a stopped run: no failure, and its half-written files are gone.
  EXPECT_EQ(f.lines->count("playback run failed"), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(session.dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("r1") && name.ends_with(".tmp")) return false;
    }
    return true;
  }));
  // The seek's run goes on serving what follows.
  auto next = session.vod_file(Context{}, "v00011.m4s");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(f.lines->count("playback run started"), 2);
}

TEST(VodRuns, PausedAheadAndResumedOnlyFromNearItsEnd) {
  // A look-ahead of 40 s resumes within 20 s of the run's end.
  VodFixture f("ffmpeg", 30s, 0, 40s);
  auto s = f.m->start(Context{}, converted_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  // The viewer is at 6 s; the run stops 40 s beyond it.
  ASSERT_TRUE(eventually(
      [&] { return f.lines->count("playback run paused ahead of the player") == 1; }, 60s));
  auto paused = records_of(*f.lines, "playback run paused ahead of the player");
  int64_t r = int_attr(paused[0], "reached_ms");
  ASSERT_GT(r, 46'000);
  ASSERT_LT(r, 90'000);
  // 25 s behind its end: served from the pieces, the run stays paused.
  int64_t behind25 = (r - 25'000) / 6000;
  auto far = session.vod_file(Context{}, fmt::format("v{:05}.m4s", behind25));
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(f.lines->count("playback run goes on"), 0);
  // Within the resume margin: the run goes on where it stopped, one
  // segment before so that its first piece duplicates a held one.
  int64_t behind20 = (r - 20'000 + 5999) / 6000;
  auto near = session.vod_file(Context{}, fmt::format("v{:05}.m4s", behind20));
  ASSERT_TRUE(near) << near.error().message();
  EXPECT_EQ(f.lines->count("playback run goes on"), 1);
  auto started = records_of(*f.lines, "playback run started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(int_attr(started[1], "segment"), session.vod()->segment_at(r * 1000) - 1);
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

TEST(VodRuns, ByteBudgetDropsFurthestAheadFirstAndDroppedSegmentsAreMadeAgain) {
  int64_t source = static_cast<int64_t>(fs::file_size(clip()));
  // The pieces of the whole title are about the source's size; the budget
  // (three quarters of the session's limit) holds about 40 % of them.
  int64_t limit = source * 53 / 100;
  VodFixture f("ffmpeg", 30s, limit);
  auto s = f.m->start(Context{}, remux_spec());
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  ASSERT_TRUE(eventually(
      [&] { return f.lines->count("playback run paused at the session's byte budget") == 1; }));
  auto on_disk = [&] {
    std::map<int64_t, int64_t> pieces;  // number → size
    for (const auto& e : fs::directory_iterator(session.dir)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("r1-") || !name.ends_with(".m4s")) continue;
      // The session may drop a piece between the listing and its size.
      std::error_code gone;
      const uintmax_t size = e.file_size(gone);
      if (!gone) pieces[std::stoll(name.substr(3, 5))] = static_cast<int64_t>(size);
    }
    return pieces;
  };
  // Pieces FFmpeg wrote after the pause but never listed go once it ended.
  ASSERT_TRUE(eventually([&] { return !session.vod()->has_live_run(); }));
  ASSERT_TRUE(eventually([&] {
    auto p = on_disk();
    return !p.empty() && p.rbegin()->first == static_cast<int64_t>(p.size()) - 1;
  }));
  auto held = on_disk();
  ASSERT_FALSE(held.empty());
  int64_t bytes = 0;
  for (const auto& [n, size] : held) bytes += size;
  EXPECT_LE(bytes, limit * 3 / 4);
  // What stays is the front: the viewer's segment and what follows it, in
  // one run of pieces without holes; the furthest went first.
  EXPECT_EQ(held.begin()->first, 0);
  EXPECT_EQ(held.rbegin()->first, static_cast<int64_t>(held.size()) - 1);
  EXPECT_LT(static_cast<int64_t>(held.size()), 60);  // 60 pieces of 2 s make the title
  // The last segment's pieces went: a new run makes it again.
  auto last = session.vod_file(Context{}, "v00019.m4s");
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(f.lines->count("playback run started"), 2);
}

}  // namespace
}  // namespace vc::playback

namespace vc::playback {
namespace {

// What a VOD state starts (a run's watcher and process waiter, the bodies
// it hands out) holds the session, whose facts the state reads: the state's
// one owner is its session, and the two go together once the last holder
// lets go.
TEST(VodLifetime, RunsAndBodiesHoldTheSessionNotTheStateAlone) {
  VodFixture f;
  auto started = f.m->start(Context{}, converted_spec());
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<Session> own = std::move(*started);
  std::weak_ptr<Session> session = own;
  std::weak_ptr<VodState> state = ManagerTestPeer::vod_state(*own);
  std::optional<VodFile> held;
  {
    auto got = own->vod_body(Context{}, "v00000.m4s");
    ASSERT_TRUE(got) << got.error().message();
    held = std::move(*got);
  }
  // The run goes on past the first segment, its watcher and waiter with it.
  ASSERT_TRUE(own->vod()->has_live_run());
  EXPECT_EQ(state.use_count(), 1);
  f.m->stop(own->id);
  own->done.wait();
  EXPECT_EQ(state.use_count(), 1);
  own.reset();
  ASSERT_TRUE(eventually([&] { return f.m->removals_pending() == 0; }));
  // The open body still reads the session's pieces.
  EXPECT_FALSE(session.expired());
  EXPECT_EQ(state.use_count(), 1);
  ASSERT_TRUE(held->body.close());
  held.reset();
  EXPECT_TRUE(eventually([&] { return session.expired() && state.expired(); }));
}

// A play stopped just as its run ends: the run's watcher sees the end after
// the session's own end closed, and must still find the session's facts.
TEST(VodLifetime, StoppedAsItsRunEnds) {
  testing::TempDir dir;
  std::string film = dir.file("short.mkv");
  make_lavfi_film(film, 3, {"-c:v", "libx264", "-preset", "ultrafast", "-g", "24", "-c:a", "aac"});
  VodFixture f;
  Spec spec = converted_spec();
  spec.path = film;
  auto vod = std::make_shared<VodOptions>(*spec.vod);
  vod->duration_ms = 3000;
  spec.vod = vod;
  spec.video.width = 160;
  spec.video.height = 90;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto started = f.m->start(Context{}, spec);
    ASSERT_TRUE(started) << started.error().message();
    std::shared_ptr<Session> own = std::move(*started);
    std::weak_ptr<Session> session = own;
    std::weak_ptr<VodState> state = ManagerTestPeer::vod_state(*own);
    ASSERT_TRUE(eventually([&] { return !own->vod()->has_live_run(); }));
    f.m->stop(own->id);
    own->done.wait();
    EXPECT_EQ(state.use_count(), 1);
    own.reset();
    EXPECT_TRUE(eventually([&] { return session.expired() && state.expired(); }));
  }
}

// The hash of every picture FFmpeg decodes from a file, in order.
std::vector<std::string> picture_hashes(const std::string& file, bool whole_track = false) {
  io::StringWriter out;
  std::vector<std::string> args{"-v", "error"};
  if (whole_track) args.insert(args.end(), {"-ignore_editlist", "1"});
  args.insert(args.end(), {"-i", file, "-map", "0:v", "-f", "framemd5", "-"});
  auto cmd = ffexec::command(Context{}, "ffmpeg", args);
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  std::vector<std::string> got;
  std::istringstream in(out.str());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, ',');
    if (f.size() >= 6) got.push_back(std::string(trim(f[5])));
  }
  return got;
}

// The first picture FFmpeg shows of input, or picture n of its whole track
// (the edit list left aside), as 8-bit grey.
std::string grey_picture(const std::string& input, int n = -1) {
  std::vector<std::string> args{"-v", "error"};
  if (n >= 0) args.insert(args.end(), {"-ignore_editlist", "1"});
  args.insert(args.end(), {"-i", input, "-map", "0:v"});
  if (n >= 0) args.insert(args.end(), {"-vf", fmt::format("select=eq(n\\,{})", n)});
  args.insert(args.end(), {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  io::StringWriter out;
  auto cmd = ffexec::command(Context{}, "ffmpeg", args);
  cmd->Stdout = &out;
  Status st = cmd->run();
  EXPECT_TRUE(st) << st.error().message();
  return out.str();
}

// The mean difference of two grey pictures of one size.
double picture_distance(const std::string& a, const std::string& b) {
  EXPECT_EQ(a.size(), b.size());
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += std::abs(static_cast<int>(static_cast<uint8_t>(a[i])) - static_cast<uint8_t>(b[i]));
  return sum / static_cast<double>(a.size());
}

// A stream-copy cut keeps the frames before its start that its first
// pictures need, and an edit list that hides them. A copied play of it
// converts the pictures up to the first keyframe after the edit's start
// (their segment has an init of its own, the copied ones theirs, on one
// timeline); read through the served playlist by FFmpeg, which keeps
// the first init it reads, it shows what the file shows: the edit's first
// picture first, at the play's 0 (10 s on its clock), each picture once,
// the copied ones bit for bit, none of the lead-in. Asked from its middle
// first, the runs still meet without repeating a fragment.
TEST(VodPlay, CopiedPlayOfAnEditListCutShowsNoneOfTheLeadIn) {
  testing::TempDir dir;
  std::string film = dir.file("whole.mp4"), cut = dir.file("cut.mp4");
  make_lavfi_film(film, 32,
                  {"-c:v", "libx264", "-preset", "ultrafast", "-g", "96", "-keyint_min", "96",
                   "-sc_threshold", "0", "-bf", "2", "-c:a", "aac"});
  auto cmd = ffexec::command(Context{}, "ffmpeg",
                             {"-v", "error", "-y", "-ss", "5.333", "-i", film, "-c", "copy", cut});
  ASSERT_TRUE(cmd->run());
  probe::Prober prober("ffprobe");
  auto keys = prober.keyframes(Context{}, cut);
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_LT(keys->front(), 0) << "the cut should begin before its edit's start";
  FilmFacts facts = film_facts(cut);

  // The copied piece after the converted pictures is made before them
  // when the play starts at 0 (the copied init comes first) and after them
  // when a seek came first: their sound joins either way.
  struct Case {
    const char* name;
    int64_t first;  // the segment asked for first
  };
  const Case cases[] = {{"from the start, as hls.js asks", 0}, {"a seek to segment 3 first", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VodFixture f;
    Spec spec = remux_spec();
    spec.path = cut;
    auto vod = std::make_shared<VodOptions>(*spec.vod);
    vod->duration_ms = facts.duration_ms;
    vod->keyframes = *keys;
    spec.vod = vod;
    auto s = f.m->start(Context{}, spec);
    ASSERT_TRUE(s) << s.error().message();
    Session& session = **s;
    ASSERT_TRUE(session.vod()->lead_gop());
    const int64_t first_copied = session.vod()->bounds()[1];
    EXPECT_EQ(first_copied, *std::upper_bound(keys->begin(), keys->end(), int64_t{0}));

    // The served files, in the order the case asks for them.
    std::string served = dir.file(fmt::format("served-{}", c.first));
    std::filesystem::create_directory(served);
    std::vector<std::string> names{"video.m3u8", fmt::format("v{:05}.m4s", c.first),
                                   "lead-init.mp4", "init.mp4"};
    for (int64_t i = 0; i < session.segments(); ++i)
      if (i != c.first) names.push_back(fmt::format("v{:05}.m4s", i));
    for (const auto& name : names) {
      auto got = session.vod_file(Context{}, name);
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      ASSERT_TRUE(io::write_file_atomic(served + "/" + name, got->first));
    }
    const std::string playlist = served + "/video.m3u8";
    auto text = io::read_file(playlist);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("#EXT-X-MAP:URI=\"lead-init.mp4\"\n#EXTINF"), std::string::npos) << *text;
    EXPECT_NE(text->find("v00000.m4s\n#EXT-X-MAP:URI=\"init.mp4\"\n"), std::string::npos) << *text;

    const auto shown = picture_hashes(cut), track = picture_hashes(cut, true);
    ASSERT_GT(track.size(), shown.size());
    const auto got = picture_hashes(playlist);
    ASSERT_EQ(got.size(), shown.size());
    // From the first copied keyframe on, the file's own pictures.
    const auto converted = static_cast<size_t>(std::llround(first_copied * 24 / 1e6));
    ASSERT_LT(converted, shown.size());
    EXPECT_TRUE(std::equal(got.begin() + static_cast<ptrdiff_t>(converted), got.end(),
                           shown.begin() + static_cast<ptrdiff_t>(converted)));
    // The first one shown is the file's picture at 0, not the lead-in's.
    const std::string first = grey_picture(playlist);
    const double to_start = picture_distance(first, grey_picture(cut));
    const double to_lead_in = picture_distance(first, grey_picture(cut, 0));
    EXPECT_LT(to_start * 4, to_lead_in) << to_start << " against " << to_lead_in;

    std::vector<double> times;
    std::istringstream in(ffprobe_out({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=pts_time", "-of", "csv=p=0", playlist}));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) times.push_back(std::atof(line.c_str()));
    ASSERT_EQ(times.size(), shown.size());
    EXPECT_NEAR(*std::min_element(times.begin(), times.end()), 10, 0.001);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));

    // The sound from the play's 0 on, each frame once and without a gap,
    // across the join of the converted pictures and the copied ones too:
    // none of the sound the edit list hides either.
    const double aframe = 1024.0 / 48000;
    std::vector<double> sound;
    std::istringstream sin(ffprobe_out({"-v", "error", "-select_streams", "a:0", "-show_entries",
                                        "packet=pts_time", "-of", "csv=p=0", playlist}));
    for (std::string line; std::getline(sin, line);)
      if (!line.empty()) sound.push_back(std::atof(line.c_str()));
    ASSERT_GT(sound.size(), 1000u);
    EXPECT_NEAR(sound.front(), 10, aframe);
    for (size_t i = 1; i < sound.size(); ++i)
      ASSERT_NEAR(sound[i] - sound[i - 1], aframe, 0.001) << i << " at " << sound[i];
  }
}

// Where a track's last packet ends, as FFprobe reads the file (s).
double track_end(const std::string& file, const char* stream) {
  std::istringstream in(ffprobe_out({"-v", "error", "-select_streams", stream, "-show_entries",
                                     "packet=pts_time,duration_time", "-of", "csv=p=0", file}));
  double end = 0;
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, ',');
    if (f.size() >= 2) end = std::max(end, std::atof(f[0].c_str()) + std::atof(f[1].c_str()));
  }
  return end;
}

// How many pictures FFprobe decodes from a file.
int64_t picture_count(const std::string& file) {
  return std::atoll(ffprobe_out({"-v", "error", "-count_frames", "-select_streams", "v:0",
                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file})
                        .c_str());
}

// A converted run may end with one more picture than the title's last
// segment bound, and the sound that goes on past the picture sits in that
// last piece: the play's sound still runs to the file's end. The play
// shows each of the file's pictures once, though its picture starts after
// its sound, none made up to fill the time before the first.
TEST(VodPlay, ConvertedPlaysSoundRunsToTheFilesEnd) {
  testing::TempDir dir;
  std::string film = dir.file("hevc.mkv");
  make_lavfi_film(film, 12,
                  {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none",
                   "-g", "48", "-c:a", "aac"});
  FilmFacts facts = film_facts(film);
  VodFixture f;
  Spec spec = converted_spec();
  spec.path = film;
  auto vod = std::make_shared<VodOptions>(*spec.vod);
  vod->duration_ms = facts.duration_ms;
  spec.vod = vod;
  spec.video.width = 320;
  spec.video.height = 180;
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  Session& session = **s;
  std::vector<int64_t> order;
  for (int64_t i = 0; i < session.segments(); ++i) order.push_back(i);
  std::string play = dir.file("play.mp4");
  ASSERT_TRUE(io::write_file_atomic(play, read_play(session, order)));
  const double aframe = 1024.0 / 48000;
  EXPECT_NEAR(track_end(play, "a:0") - 10.0, track_end(film, "a:0"), aframe);
  EXPECT_GE(track_end(play, "v:0") - 10.0, track_end(film, "v:0") - 0.001);
  EXPECT_GT(picture_count(film), 0);
  EXPECT_EQ(picture_count(play), picture_count(film));
}

}  // namespace
}  // namespace vc::playback

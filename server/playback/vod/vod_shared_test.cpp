// Shared output on the real FFmpeg: two plays of one file with the same
// settings take one start-up and one copy of each segment from the
// manager's rendition cache.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "playback/container/fmp4.h"
#include "playback/container/rendition_checks.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session_testing.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

struct SharedFixture {
  SharedFixture() {
    auto [logger, rec] = testing::LogRecorder::make();
    lines = rec;
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    caps.encoders = {"libx264"};
    m = std::make_unique<Manager>(
        "ffmpeg", dir.path(), 60s, 4, logger, caps,
        ManagerOptions{.clock = &clock,
                       .resources = {.free = [](const std::string&) -> Result<uint64_t> {
                         return uint64_t{1} << 40;
                       }}});
  }
  ~SharedFixture() { m->stop_all(); }
  // How many FFmpeg runs the session started.
  int64_t runs_of(const std::string& id) const {
    int64_t n = 0;
    for (const auto& r : lines->records()) {
      if (r.message != "playback run started") continue;
      for (const auto& a : r.attrs)
        if (a.key == "session" && std::get_if<std::string>(&a.value) &&
            *std::get_if<std::string>(&a.value) == id)
          ++n;
    }
    return n;
  }
  testing::TempDir dir;
  testing::FakeClock clock;
  std::shared_ptr<testing::LogRecorder> lines;
  std::unique_ptr<Manager> m;
};

Spec shared_spec(std::string play, int64_t start_ms = 0) {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = 120'000;
  vod->frame_rate = 24;
  vod->separate_audio = true;
  vod->audio_channels = 2;
  return {.file_id = 1,
          .play_id = std::move(play),
          .user_id = 1,
          .path = clip(),
          .mode = Mode::Transcode,
          .start_ms = start_ms,
          .video = {.codec = "h264", .width = 320, .height = 180, .encoder = "libx264"},
          .audio = {.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000},
          .vod = vod,
          .shared_output = true};
}

TEST(VodShared, TwoPlaysOfOneRenditionMakeEachValueOnce) {
  SharedFixture f;
  auto a = f.m->start(Context{}, shared_spec("one", 30'000));
  ASSERT_TRUE(a) << a.error().message();
  auto b = f.m->start(Context{}, shared_spec("two", 30'000));
  ASSERT_TRUE(b) << b.error().message();
  VodState& va = *(*a)->vod();
  VodState& vb = *(*b)->vod();
  ASSERT_TRUE(va.shares_rendition());
  ASSERT_TRUE(vb.shares_rendition());
  EXPECT_EQ(va.startup_index(), 5);
  // The second play took the first one's start-up: no FFmpeg of its own.
  EXPECT_EQ(f.runs_of((*b)->id), 0);
  EXPECT_GE(f.runs_of((*a)->id), 1);

  for (const char* name : {"init.mp4", "audio-init.mp4", "v00005.m4s", "a00005.m4s"}) {
    SCOPED_TRACE(name);
    auto x = (*a)->vod_file(Context{}, name);
    auto y = (*b)->vod_file(Context{}, name);
    ASSERT_TRUE(x) << x.error().message();
    ASSERT_TRUE(y) << y.error().message();
    EXPECT_EQ(x->first, y->first);
  }
  // A later segment asked of the second play first is made by it once and
  // handed to the first play as the same bytes.
  auto y6 = (*b)->vod_file(Context{}, "v00006.m4s");
  ASSERT_TRUE(y6) << y6.error().message();
  const int64_t runs_a = f.runs_of((*a)->id);
  auto x6 = (*a)->vod_file(Context{}, "v00006.m4s");
  ASSERT_TRUE(x6) << x6.error().message();
  EXPECT_EQ(x6->first, y6->first);
  EXPECT_EQ(f.runs_of((*a)->id), runs_a);

  // Each served track is only its own: the video init has no sound.
  auto video_init = (*a)->vod_file(Context{}, "init.mp4");
  ASSERT_TRUE(video_init);
  auto parsed = parse_init(video_init->first);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_NE(parsed->video, 0u);
  EXPECT_EQ(parsed->audio, 0u);
  EXPECT_TRUE(validate_rendition_fragment(x6->first));
}

TEST(VodShared, OnlyAskedForAndSoftwareOutputsShare) {
  SharedFixture f;
  struct Case {
    const char* name;
    std::function<void(Spec&)> change;
    bool shares;
  } cases[] = {
      {"asked for", [](Spec&) {}, true},
      {"not asked for", [](Spec& s) { s.shared_output = false; }, false},
      {"a burned-in subtitle", [](Spec& s) { s.burn_in = 2; }, false},
      {"a hardware encoder", [](Spec& s) { s.video.encoder = "h264_nvenc"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec = shared_spec(c.name);
    c.change(spec);
    auto s = f.m->start(Context{}, spec);
    if (!c.shares && !s) continue;  // the hardware encoder is absent here
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->vod()->shares_rendition(), c.shares);
    f.m->stop((*s)->id);
  }
}

TEST(VodShared, ASourceChangedUnderASharedPlayAnswersChanged) {
  SharedFixture f;
  // A copy of its own, so the clip the other tests use stays as it is.
  const std::string copy = f.dir.file("copy.mkv");
  auto bytes = io::read_file(clip());
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(io::write_file_atomic(copy, *bytes));
  Spec spec = shared_spec("one");
  spec.path = copy;
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(io::write_file_atomic(copy, *bytes + "x"));
  auto seg = (*s)->vod_file(Context{}, "v00003.m4s");
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().message(), "rendition source or output changed");
}

TEST(VodShared, SegmentBodiesOfAReservedSharedPlayTakeTurns) {
  SharedFixture f;
  Spec plain = shared_spec("plain");
  auto p = f.m->start(Context{}, plain);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->vod()->segment_work(), nullptr);

  Spec spec = shared_spec("reserved");
  spec.reserve_slot = true;
  auto s = f.m->start(Context{}, spec);
  ASSERT_TRUE(s) << s.error().message();
  OneAtATime* work = (*s)->vod()->segment_work();
  ASSERT_NE(work, nullptr);

  auto held = work->take(Context{});
  ASSERT_TRUE(held);
  const int64_t runs = f.runs_of((*s)->id);
  {
    // A seek far ahead waits its turn instead of starting a run; its request
    // ends first and answers its own error.
    CancelSource request(Context{}, std::chrono::milliseconds(300));
    auto got = (*s)->vod_file(request.context(), "v00015.m4s");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(kDeadlineExceeded)) << got.error().message();
    EXPECT_EQ(f.runs_of((*s)->id), runs);
  }
  *held = OneAtATime::Lease{};
  auto got = (*s)->vod_file(Context{}, "v00015.m4s");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(validate_rendition_fragment(got->first));
}

}  // namespace
}  // namespace vc::playback

#include "playback/keyframes/keyframes_near.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// Packets of one file on its own clock, served as FFprobe serves a window:
// from the keyframe at or before the window's start (a transport stream's
// seek, `Landing::Near`: from the first packet at or after it) until past
// its end, the first `undated` of them with no decode time (as Matroska's
// after a seek).
enum class Landing { OnKeyframe, Near };
class FakePackets final : public PacketSource {
 public:
  FakePackets(int64_t start, std::vector<probe::Packet> packets, std::atomic<int>* start_calls,
              size_t undated = 0, Landing landing = Landing::OnKeyframe)
      : start_(start),
        packets_(std::move(packets)),
        start_calls_(start_calls),
        undated_(undated),
        landing_(landing) {}

  Result<int64_t> start_time(const Context&, const std::string&) override {
    ++*start_calls_;
    return start_;
  }
  Status video_packets(const Context&, const std::string&, int64_t from, int64_t to,
                       const std::function<bool(const probe::Packet&)>& fn) override {
    size_t first = 0;
    for (size_t i = 0; i < packets_.size(); ++i)
      if (landing_ == Landing::Near ? packets_[i].pts_us < from
                                    : packets_[i].key && packets_[i].pts_us <= from)
        first = landing_ == Landing::Near ? i + 1 : i;
    for (size_t i = first; i < packets_.size(); ++i) {
      probe::Packet p = packets_[i];
      if (i - first < undated_) p.dts_us.reset();
      if (!fn(p)) return ok();
      if (packets_[i].pts_us > to) break;
    }
    return ok();
  }

 private:
  int64_t start_;
  std::vector<probe::Packet> packets_;
  std::atomic<int>* start_calls_;
  size_t undated_;
  Landing landing_;
};

// One packet a second from `from` to `to` s on the file's clock, keyframes
// at the given seconds, decode times `lead` µs before presentation.
std::vector<probe::Packet> every_second(int64_t start, int from, int to, std::vector<int> keys,
                                        int64_t lead = 0) {
  std::vector<probe::Packet> out;
  for (int t = from; t <= to; ++t) {
    int64_t pts = start + t * 1'000'000LL;
    bool key = std::find(keys.begin(), keys.end(), t) != keys.end();
    out.push_back({pts, pts - lead, key});
  }
  return out;
}

// Counts the FFprobe windows asked of the packets it passes on.
class CountedPackets final : public PacketSource {
 public:
  CountedPackets(std::unique_ptr<PacketSource> inner, std::atomic<int>* windows)
      : inner_(std::move(inner)), windows_(windows) {}
  Result<int64_t> start_time(const Context& ctx, const std::string& path) override {
    return inner_->start_time(ctx, path);
  }
  Status video_packets(const Context& ctx, const std::string& path, int64_t from, int64_t to,
                       const std::function<bool(const probe::Packet&)>& fn) override {
    ++*windows_;
    return inner_->video_packets(ctx, path, from, to, fn);
  }

 private:
  std::unique_ptr<PacketSource> inner_;
  std::atomic<int>* windows_;
};

TEST(KeyframeFinder, ARememberedFileVersionAsksFfprobeOnce) {
  testing::TempDir dir;
  const std::string path = dir.file("film.mkv");
  ASSERT_TRUE(io::write_file_atomic(path, "one version"));
  NearKeyframes memo;
  std::atomic<int> starts{0};
  std::atomic<int> windows{0};
  auto finder = [&] {
    return new_keyframe_finder(
        std::make_unique<CountedPackets>(
            std::make_unique<FakePackets>(0, every_second(0, 0, 40, {0, 4, 12, 30}), &starts),
            &windows),
        path, int64_t{0}, &memo);
  };
  // Two plays of one file at one place: the second asks nothing, also for
  // "no keyframe near".
  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    auto f = finder();
    auto before = f->at_or_before(Context{}, 5'000'000);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(before->us, 4'000'000);
    auto far = f->at_or_before(Context{}, 29'000'000);
    ASSERT_FALSE(far);
    EXPECT_TRUE(far.error().is(kErrNoKeyframeNear));
    EXPECT_EQ(windows.load(), 2);
  }
  // Another place, or the file changed under the same name, asks again.
  EXPECT_TRUE(finder()->at_or_after(Context{}, 5'000'000));
  EXPECT_EQ(windows.load(), 3);
  ASSERT_TRUE(io::write_file_atomic(path, "a second, longer version"));
  EXPECT_TRUE(finder()->at_or_before(Context{}, 5'000'000));
  EXPECT_EQ(windows.load(), 4);
}

TEST(KeyframeFinder, Windows) {
  enum class Dir { Before, After };
  struct Case {
    std::string name;
    int64_t start;
    std::vector<probe::Packet> packets;
    Dir dir;
    int64_t t_us;
    std::optional<Keyframe> want;  // none: "no keyframe near that time"
    size_t undated = 0;            // packets after FFprobe's seek with no decode time
    Landing landing = Landing::OnKeyframe;
  };
  const int64_t s = 1'400'000;
  const Case cases[] = {
      {"before, on the file's clock", s, every_second(s, 0, 20, {0, 2, 4, 6}), Dir::Before,
       5'000'000, Keyframe{4'000'000, 0}},
      {"before, exactly on a keyframe", 0, every_second(0, 0, 20, {0, 5}), Dir::Before, 5'000'000,
       Keyframe{5'000'000, 0}},
      {"before, 12 s back is still near", 0, every_second(0, 0, 20, {0}), Dir::Before, 12'000'000,
       Keyframe{0, 0}},
      {"before, 13 s back is not", 0, every_second(0, 0, 20, {0}), Dir::Before, 13'000'000,
       std::nullopt},
      {"before, decode lead", 0, every_second(0, 0, 20, {0, 4}, 80'000), Dir::Before, 5'000'000,
       Keyframe{4'000'000, 80'000}},
      {"before, no packets", 0, {}, Dir::Before, 5'000'000, std::nullopt},
      // The keyframe before is read in the stream's flow, with its decode
      // time, however the seek lands.
      {"before, a seek landing past the keyframe (a transport stream)", s,
       every_second(s, 0, 20, {0, 3, 7}, 66'000), Dir::Before, 5'000'000,
       Keyframe{3'000'000, 66'000}, 0, Landing::Near},
      {"before, the keyframe read with no decode time (Matroska)", 0,
       every_second(0, 0, 20, {0, 4, 8}, 83'000), Dir::Before, 5'000'000,
       Keyframe{4'000'000, 83'000}, 1},
      {"before, the file's first keyframe read with no decode time", s,
       every_second(s, 0, 20, {0, 8}, 83'000), Dir::Before, 5'000'000, Keyframe{0, 0}, 1},
      {"after, the next keyframe", s, every_second(s, 0, 40, {0, 7, 9}), Dir::After, 5'000'000,
       Keyframe{7'000'000, 0}},
      {"after, a keyframe at the time itself", 0, every_second(0, 0, 40, {0, 5}), Dir::After,
       5'000'000, Keyframe{5'000'000, 0}},
      {"after, lead clipped at zero", 0, every_second(0, 0, 40, {0, 8}, -50'000), Dir::After,
       5'000'000, Keyframe{8'000'000, 0}},
      {"after, none within 20 s", 0, every_second(0, 0, 40, {0, 26}), Dir::After, 5'000'000,
       std::nullopt},
      // The seek lands on the keyframe asked for, whose decode time FFprobe
      // does not tell: it is read again from the keyframe before.
      {"after, a keyframe at the time itself, read with no decode time", s,
       every_second(s, 0, 40, {0, 4, 8}, 83'000), Dir::After, 8'000'000,
       Keyframe{8'000'000, 83'000}, 2},
      {"after, a later keyframe read with no decode time", 0,
       every_second(0, 0, 40, {0, 4, 8}, 83'000), Dir::After, 5'000'000,
       Keyframe{8'000'000, 83'000}, 2},
      {"after, the file's first keyframe has no keyframe before it", s,
       every_second(s, 0, 40, {0, 4}, 83'000), Dir::After, 0, Keyframe{0, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    auto finder = new_keyframe_finder(
        std::make_unique<FakePackets>(c.start, c.packets, &calls, c.undated, c.landing), "/m/a.mkv",
        std::nullopt);
    Context ctx;
    auto got =
        c.dir == Dir::Before ? finder->at_or_before(ctx, c.t_us) : finder->at_or_after(ctx, c.t_us);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kErrNoKeyframeNear));
      EXPECT_EQ(got.error().message(), "no keyframe near that time");
    }
  }
}

// Pictures every 40 ms from `start` (µs) in decode order, as a B-frame
// encoder stores them: each keyframe every `gop` pictures, then in every
// three the last first and the two it reorders after it; each decodes
// 80 ms (two pictures) before the first of them shows.
std::vector<probe::Packet> reordered(int64_t start, int pictures, int gop) {
  std::vector<int> order;
  for (int at = 0; at < pictures; at += gop) {
    order.push_back(at);
    for (int i = at + 1; i < std::min(at + gop, pictures); i += 3) {
      const int last = std::min(i + 2, std::min(at + gop, pictures) - 1);
      order.push_back(last);
      for (int b = i; b < last; ++b) order.push_back(b);
    }
  }
  std::vector<probe::Packet> out;
  for (size_t n = 0; n < order.size(); ++n)
    out.push_back({start + order[n] * 40'000LL, start + static_cast<int64_t>(n) * 40'000 - 80'000,
                   order[n] % gop == 0});
  return out;
}

// The picture shown at or before a time, read in its keyframe's GOP
// whatever order the pictures are stored in.
TEST(KeyframeFinder, PictureAtOrBefore) {
  struct Case {
    std::string name;
    int64_t start;
    int64_t t_us;
    std::optional<int64_t> want;  // none: "no keyframe near that time"
    size_t undated = 0;
    Landing landing = Landing::OnKeyframe;
  };
  const int64_t s = 1'400'000;
  const Case cases[] = {
      {"between two pictures", 0, 1'010'000, 1'000'000},
      {"on a picture stored after one shown later", 0, 2'085'000, 2'080'000},
      {"just before the next picture", 0, 2'119'000, 2'080'000},
      {"on a keyframe", 0, 1'920'000, 1'920'000},
      {"the file's first picture", 0, 0, 0},
      {"on the file's clock", s, 2'519'000, 2'480'000},
      {"read with no decode time (Matroska)", 0, 3'050'000, 3'040'000, 3},
      {"a seek landing anywhere near (a transport stream)", s, 3'050'000, 3'040'000, 0,
       Landing::Near},
      {"no keyframe within 12 s", 0, 30'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls = 0;
    auto finder =
        new_keyframe_finder(std::make_unique<FakePackets>(c.start, reordered(c.start, 400, 48),
                                                          &calls, c.undated, c.landing),
                            "/m/a.mkv", std::nullopt);
    auto got = finder->picture_at_or_before(Context{}, c.t_us);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kErrNoKeyframeNear));
    }
  }
}

TEST(KeyframeFinder, StartTimeIsLearnedOnce) {
  std::atomic<int> calls = 0;
  auto finder = new_keyframe_finder(
      std::make_unique<FakePackets>(500, every_second(500, 0, 30, {0, 4}), &calls), "/m/a.mkv",
      std::nullopt);
  Context ctx;
  ASSERT_TRUE(finder->at_or_before(ctx, 5'000'000));
  ASSERT_TRUE(finder->at_or_after(ctx, 1'000'000));
  EXPECT_EQ(calls, 1);

  std::atomic<int> given_calls = 0;
  auto given = new_keyframe_finder(
      std::make_unique<FakePackets>(500, every_second(500, 0, 30, {0, 4}), &given_calls),
      "/m/a.mkv", 500);
  auto k = given->at_or_before(ctx, 5'000'000);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->us, 4'000'000);
  EXPECT_EQ(given_calls, 0);
}

// A finder whose answers the test sets, recording what it was asked.
class ScriptedFinder final : public KeyframeFinder {
 public:
  Result<Keyframe> at_or_after(const Context& ctx, int64_t t) override {
    after_asked = t;
    if (after_waits) {
      ctx.wait();
      return fail(ctx.err().value_or(Error(kCanceled)));
    }
    return after;
  }
  Result<Keyframe> at_or_before(const Context& ctx, int64_t t) override {
    before_asked = t;
    if (before_waits) {
      ctx.wait();
      return fail(ctx.err().value_or(Error(kCanceled)));
    }
    return before;
  }
  Result<Keyframe> after = fail(kErrNoKeyframeNear);
  Result<Keyframe> before = fail(kErrNoKeyframeNear);
  bool after_waits = false;
  bool before_waits = false;
  std::atomic<int64_t> after_asked = -1;
  std::atomic<int64_t> before_asked = -1;
};

TEST(EventStartPlan, Placement) {
  struct Case {
    std::string name;
    int64_t wanted_ms;
    std::function<void(ScriptedFinder&)> setup;
    EventStartPlan want;
    int64_t want_before_asked;  // -1: not asked
  };
  const Case cases[] = {
      {"start at 0 asks only for the run's end",
       0,
       [](ScriptedFinder& f) {
         f.after = Keyframe{32'000'000, 40'000};
       },
       {0, Keyframe{32'000'000, 40'000}, true},
       -1},
      {"start at 0 without a keyframe ahead",
       0,
       [](ScriptedFinder&) {},
       {0, std::nullopt, true},
       -1},
      {"start moves back to its keyframe",
       61'500,
       [](ScriptedFinder& f) {
         f.before = Keyframe{60'000'000, 0};
         f.after = Keyframe{94'000'000, 0};
       },
       {60'000'000, Keyframe{94'000'000, 0}, true},
       61'500'000},
      {"no keyframe near the start",
       61'500,
       [](ScriptedFinder& f) {
         f.after = Keyframe{94'000'000, 0};
       },
       {61'500'000, std::nullopt, false},
       61'500'000},
      {"the budget runs out before the keyframe is found",
       61'500,
       [](ScriptedFinder& f) {
         f.before_waits = true;
         f.after = Keyframe{94'000'000, 0};
       },
       {61'500'000, std::nullopt, false},
       61'500'000},
      {"the budget runs out looking ahead",
       61'500,
       [](ScriptedFinder& f) {
         f.before = Keyframe{60'000'000, 0};
         f.after_waits = true;
       },
       {60'000'000, std::nullopt, true},
       61'500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFinder f;
    c.setup(f);
    Context ctx;
    EventStartPlan got = event_start_plan(ctx, f, c.wanted_ms, 32s, 50ms);
    EXPECT_EQ(got.start_us, c.want.start_us);
    EXPECT_EQ(got.first_end, c.want.first_end);
    EXPECT_EQ(got.placed, c.want.placed);
    EXPECT_EQ(f.before_asked, c.want_before_asked);
    // Both look-ups use the wanted start, not the keyframe found for it.
    EXPECT_EQ(f.after_asked, c.wanted_ms * 1000 + 32'000'000);
  }
}

// The finder over the real prober on a clip with a keyframe every 2 s.
TEST(KeyframeFinder, RealClip) {
  testing::TempDir dir;
  std::string clip = dir.file("gop2.mkv");
  Context ctx;
  auto cmd = ffexec::command(
      ctx, "ffmpeg",
      ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24:duration=10", "-c:v",
                           "libx264", "-preset", "ultrafast", "-g", "48", "-keyint_min", "48",
                           "-sc_threshold", "0", clip}));
  Status made = cmd->run();
  ASSERT_TRUE(made) << made.error().message();

  probe::Prober prober;
  auto finder = new_keyframe_finder(prober, clip, std::nullopt);
  auto before = finder->at_or_before(ctx, 5'000'000);
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_EQ(before->us, 4'000'000);
  auto after = finder->at_or_after(ctx, 5'000'000);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->us, 6'000'000);
  auto past_end = finder->at_or_after(ctx, 8'500'000);
  ASSERT_FALSE(past_end);
  EXPECT_TRUE(past_end.error().is(kErrNoKeyframeNear));

  EventStartPlan plan = event_start_plan(ctx, *finder, 5'500, 2s, 30s);
  EXPECT_TRUE(plan.placed);
  EXPECT_EQ(plan.start_us, 4'000'000);
  ASSERT_TRUE(plan.first_end);
  EXPECT_EQ(plan.first_end->us, 8'000'000);
}

// A B-frame Matroska file, whose packets FFprobe gives no decode time just
// after a seek: a keyframe found at its own time still has the decode lead
// the whole file's listing shows, which a run ending before it needs.
TEST(KeyframeFinder, RealMatroskaKeyframeKeepsItsDecodeLead) {
  testing::TempDir dir;
  std::string film = dir.file("bframes.mkv");
  Context ctx;
  Status made =
      ffexec::command(
          ctx, "ffmpeg",
          ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24:duration=10",
                               "-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "48",
                               "-keyint_min", "48", "-sc_threshold", "0", film}))
          ->run();
  ASSERT_TRUE(made) << made.error().message();
  probe::Prober prober;
  auto start = prober.start_time(ctx, film);
  ASSERT_TRUE(start) << start.error().message();
  // The keyframes and their leads as a read of the whole file tells them.
  std::vector<Keyframe> listed;
  Status read = prober.video_packets(ctx, film, 0, 60'000'000, [&](const probe::Packet& p) {
    if (p.key && p.dts_us) listed.push_back({p.pts_us - *start, p.pts_us - *p.dts_us});
    return true;
  });
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_GE(listed.size(), 4u);  // the first, at the file's start, has no decode time
  auto finder = new_keyframe_finder(prober, film, std::nullopt);
  for (const Keyframe& k : listed) {
    SCOPED_TRACE(k.us);
    EXPECT_GT(k.lead_us, 0);
    for (int64_t asked : {k.us, k.us - 1'000'000}) {
      auto got = finder->at_or_after(ctx, asked);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, k);
    }
  }
}

// Files of B-frames in a pyramid, in the containers whose seeks differ: the
// picture found at or before a time is the last one FFprobe lists shown at
// or before it.
TEST(KeyframeFinder, RealPictureAtOrBefore) {
  testing::TempDir dir;
  Context ctx;
  for (const char* ext : {"mp4", "mkv", "ts"}) {
    SCOPED_TRACE(ext);
    const std::string clip = dir.file(std::string("pyramid.") + ext);
    Status made =
        ffexec::command(
            ctx, "ffmpeg",
            ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=8",
                                 "-c:v", "libx264", "-preset", "veryfast", "-bf", "3",
                                 "-x264-params", "b-pyramid=normal", "-g", "50", "-keyint_min",
                                 "50", "-sc_threshold", "0", clip}))
            ->run();
    ASSERT_TRUE(made) << made.error().message();
    io::StringWriter listing;
    auto probe_cmd = ffexec::command(ctx, "ffprobe",
                                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=pts_time:format=start_time", "-of", "csv=p=0", clip});
    probe_cmd->Stdout = &listing;
    ASSERT_TRUE(probe_cmd->run());
    std::vector<int64_t> shown;  // µs from the file's start
    const auto lines = split(listing.str(), '\n');
    ASSERT_FALSE(lines.empty());
    const double start = std::atof(std::string(lines.back()).c_str());
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (!trim(lines[i]).empty())
        shown.push_back(std::llround((std::atof(std::string(lines[i]).c_str()) - start) * 1e6));
    std::sort(shown.begin(), shown.end());
    ASSERT_GT(shown.size(), 150u);
    probe::Prober prober;
    auto finder = new_keyframe_finder(prober, clip, std::nullopt);
    // Between two pictures, on one, and just before a keyframe.
    for (int64_t t : {int64_t{3'130'000}, int64_t{5'080'000}, int64_t{3'990'000}}) {
      SCOPED_TRACE(t);
      auto got = finder->picture_at_or_before(ctx, t);
      ASSERT_TRUE(got) << got.error().message();
      const auto after = std::upper_bound(shown.begin(), shown.end(), t + 500);
      ASSERT_NE(after, shown.begin());
      EXPECT_NEAR(*got, *(after - 1), 500);
    }
  }
}

}  // namespace
}  // namespace vc::playback

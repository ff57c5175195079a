/*
 * Tests pin how a ladder is sized, how its file names and member playlists are read, what its
 * masters say and when a poll yields one. Most are tables of cases run in one loop, with the
 * case's name added to a failure. hd_source gives a source that create accepts and other tests
 * alter, while playlist and write lay out member playlists in a folder so that update can be
 * polled without ffmpeg. The last test runs the real command, then keeps polling the finished
 * folder with made-up clock readings until the stall.
 */
#include "livetv/live_family.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "ffexec/ffexec.h"
#include "livetv/errors.h"
#include "livetv/live_testing.h"
#include "testing/testing.h"

namespace vc::livetv {
namespace {

namespace lt = livetv::testing;

// An interlaced 1080-line source with six-channel sound that a ladder can take. The refusal cases
// start from it and spoil one property, so a field added here must keep create succeeding.
SourceInfo hd_source() {
  SourceInfo s;
  s.video_codec = "mpeg2video";
  s.width = 1920;
  s.height = 1080;
  s.square_pixels = true;
  s.scan_known = true;
  s.interlaced = true;
  s.audio_present = true;
  s.audio_channels = 6;
  return s;
}

// The expected numbers follow a pattern: the low rung has half the high rung's lines and a third
// of its rate, rounded down, as in 872,000 / 3 = 290,666. Widths keep 16:9 and go down to an even
// number: 480 lines give 853.3, so 852, and 120 lines give 213.3, so 212.
TEST(LiveFamily, RungsAreSizedFromTheStepTheSourceAndTheProfile) {
  struct Case {
    std::string name;
    std::string quality;
    std::optional<LiveProfile> profile;
    LiveRung low, high;
  };
  LiveProfile short_screen;
  // Caps the high rung at 240 lines although the case asks for the 1080 step, so the player's
  // limit wins over the quality.
  short_screen.max_height = 240;
  const std::vector<Case> cases = {
      {"1080", "1080", std::nullopt, {"low", 640, 360, 1'000'000}, {"high", 1280, 720, 3'000'000}},
      {"720", "720", std::nullopt, {"low", 640, 360, 624'000}, {"high", 1280, 720, 1'872'000}},
      {"480", "480", std::nullopt, {"low", 426, 240, 290'666}, {"high", 852, 480, 872'000}},
      {"360", "360", std::nullopt, {"low", 320, 180, 124'000}, {"high", 640, 360, 372'000}},
      // A high rung of 240 lines never exceeds 1 Mbit/s.
      {"240 lines",
       "1080",
       short_screen,
       {"low", 212, 120, 333'333},
       {"high", 426, 240, 1'000'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = LiveFamily::create(c.profile, c.quality, hd_source());
    // Must be an ASSERT: the lines below dereference f, which holds no ladder after a failure.
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->rungs()[0], c.low);
    EXPECT_EQ(f->rungs()[1], c.high);
  }
}

// Each refusal must carry the right sentinel, since the source and the player's limits are
// reported as different errors. An unknown step counts as a profile error even when no profile is
// given.
TEST(LiveFamily, SourcesAndProfilesALadderCannotTake) {
  struct Case {
    std::string name;
    SourceInfo source;
    std::optional<LiveProfile> profile;
    std::string quality;
    const Sentinel* want;
  };
  // A 720x480 picture with non-square pixels: the size changes along with the pixel shape.
  SourceInfo sd = hd_source();
  sd.width = 720;
  sd.height = 480;
  sd.square_pixels = false;
  SourceInfo hdr = hd_source();
  hdr.hdr_type = "hdr10";
  SourceInfo silent = hd_source();
  silent.audio_present = false;
  SourceInfo unscanned = hd_source();
  unscanned.scan_known = false;
  LiveProfile slow;
  slow.max_bitrate = 700'000;  // a video rate of 222 kbit/s
  const std::vector<Case> cases = {
      {"non-square pixels", sd, std::nullopt, "1080", &kErrSourceUnknown},
      {"HDR", hdr, std::nullopt, "1080", &kErrSourceUnknown},
      {"no sound", silent, std::nullopt, "1080", &kErrSourceUnknown},
      {"scan unknown", unscanned, std::nullopt, "1080", &kErrSourceUnknown},
      {"too little rate", hd_source(), slow, "1080", &kErrDeviceProfile},
      {"an unknown step", hd_source(), std::nullopt, "4k", &kErrDeviceProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = LiveFamily::create(c.profile, c.quality, c.source);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().is(*c.want)) << f.error().message();
  }
}

// The whole name has to match, not just its start or end. "low-../live.m3u8" has a valid prefix
// and a familiar ending but is refused, so a name that passes cannot lead out of the folder. Bare
// "live.m3u8" is refused for want of a rendition prefix.
TEST(LiveFamily, FileNames) {
  struct Case {
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"low-segment-000000012.m4s", true},
      {"high-live.m3u8", true},
      {"audio-init.mp4", true},
      {"audio-segment-000000001.m4s", true},
      {"low-segment-12.m4s", false},
      {"mid-segment-000000012.m4s", false},
      {"low-segment-000000012.ts", false},
      {"low-segment-00000001a.m4s", false},
      {"live.m3u8", false},
      {"low-../live.m3u8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_family_name(c.name), c.want);
  }
}

// Builds a member playlist whose segment numbers run on from first: ("low", 7, {2.0, 2.0, 1.5})
// lists low-segment-000000007.m4s to low-segment-000000009.m4s. Durations are printed in the
// shortest form that reads back as the same double, so 2.0000005 survives. The target duration
// stays 2 whatever durs holds.
std::string playlist(std::string_view rendition, int64_t first, const std::vector<double>& durs) {
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:{}\n"
      "#EXT-X-MAP:URI=\"{}-init.mp4\"\n",
      first, rendition);
  for (size_t i = 0; i < durs.size(); ++i)
    out += fmt::format("#EXTINF:{},\n{}-segment-{:09d}.m4s\n", durs[i], rendition,
                       first + static_cast<int64_t>(i));
  return out;
}

// Every text is read as the "low" rendition, which is why a well-formed "high" playlist fails.
// count matters for accepted texts alone and is checked against names and durations, which must
// stay the same length.
TEST(LiveFamily, MemberWindows) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    size_t count = 0;
  };
  // The parentheses matter: braces would make a vector of the two values 30 and 2. Thirty entries
  // are the most a window may list, and the next vector is one over.
  const std::vector<double> thirty(30, 2.0);
  std::vector<double> thirty_one(31, 2.0);
  const std::vector<Case> cases = {
      {"three segments", playlist("low", 7, {2.0, 2.0, 1.5}), true, 3},
      {"thirty", playlist("low", 0, thirty), true, 30},
      {"a 31st segment", playlist("low", 0, thirty_one), false},
      {"4.5 s", playlist("low", 7, {2.0, 4.5}), false},
      {"zero", playlist("low", 7, {0.0}), false},
      {"another rendition's segment", playlist("high", 7, {2.0}), false},
      {"two durations in a row",
       "#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\n#EXTINF:2.0,\nlow-segment-000000001.m4s\n", false},
      {"a number out of order",
       "#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\nlow-segment-000000002.m4s\n", false},
      {"no media sequence", "#EXTINF:2.0,\nlow-segment-000000000.m4s\n", false},
      {"a negative sequence", "#EXT-X-MEDIA-SEQUENCE:-1\n", false},
      {"a duration without its segment", "#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:2.0,\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = family_window(c.text, "low");
    ASSERT_EQ(w.has_value(), c.ok) << (w ? "" : w.error().message());
    // A refused text has no window to look at, so the case ends after its error is checked.
    if (!w) {
      EXPECT_TRUE(w.error().is(kErrSourceUnknown));
      continue;
    }
    EXPECT_EQ(w->names.size(), c.count);
    EXPECT_EQ(w->durations.size(), c.count);
  }
}

// Bandwidths are twice the sum of the video rate and a sound rate of 128,000: 2 x (1,000,000 +
// 128,000) = 2,256,000 for the low rung and 2 x (3,000,000 + 128,000) = 6,256,000 for the high
// one.
TEST(LiveFamily, MasterWithAndWithoutLanguage) {
  auto f = LiveFamily::create(std::nullopt, "1080", hd_source());
  ASSERT_TRUE(f.has_value());
  f->language = "eng";
  f->captions = LiveCaptions::Cc1;
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main\",";
  const std::string sound = "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio-live.m3u8\"\n";
  // The caption attribute goes into both variants, through the repeated {0}, so they cannot
  // disagree about captions.
  const auto streams = [](std::string_view caption) {
    return fmt::format(
        "#EXT-X-STREAM-INF:BANDWIDTH=2256000,RESOLUTION=640x360,FRAME-RATE=30.000,"
        "CODECS=\"avc1.64001E,mp4a.40.2\",AUDIO=\"audio\"{0},VIDEO-RANGE=SDR\nlow-live.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=6256000,RESOLUTION=1280x720,FRAME-RATE=30.000,"
        "CODECS=\"avc1.64001F,mp4a.40.2\",AUDIO=\"audio\"{0},VIDEO-RANGE=SDR\nhigh-live.m3u8\n",
        caption);
  };
  // Captions are already set to Cc1 here, yet the master without language must not mention them.
  EXPECT_EQ(f->master_text(false, "avc1.64001E", "avc1.64001F"), head + sound + streams(""));
  EXPECT_EQ(f->master_text(true, "avc1.64001E", "avc1.64001F"),
            head + "LANGUAGE=\"eng\"," + sound +
                "#EXT-X-MEDIA:TYPE=CLOSED-CAPTIONS,GROUP-ID=\"cc\",NAME=\"Captions\","
                "LANGUAGE=\"eng\",DEFAULT=NO,AUTOSELECT=YES,INSTREAM-ID=\"CC1\"\n" +
                streams(",CLOSED-CAPTIONS=\"cc\""));
  f->captions = LiveCaptions::None;
  EXPECT_EQ(f->master_text(true, "avc1.64001E", "avc1.64001F"),
            head + "LANGUAGE=\"eng\"," + sound + streams(",CLOSED-CAPTIONS=NONE"));
  // Unknown differs from None: it leaves the attribute out instead of stating that there are no
  // captions.
  f->captions = LiveCaptions::Unknown;
  EXPECT_EQ(f->master_text(true, "avc1.64001E", "avc1.64001F"),
            head + "LANGUAGE=\"eng\"," + sound + streams(""));
}

// Replaces the file if it exists. The temporary stream is closed at the end of the statement, so
// the text is on file before a following update reads it.
void write(const std::string& dir, std::string_view name, std::string_view text) {
  std::ofstream(dir + "/" + std::string(name), std::ios::binary) << text;
}

// Windows that are not both there, not ready or not lined up are "not yet";
// durations must agree within a microsecond.
TEST(LiveFamily, UpdateWaitsForLinedUpWindows) {
  // Three segments of 2 s just reach the 6 s a window needs, while two make 4 s and must wait. The
  // audio playlist is this complete one in every case, so the video rungs decide each outcome.
  const std::vector<double> three = {2.0, 2.0, 2.0};
  struct Case {
    std::string name;
    std::string low, high, audio;
    std::string error;  // "": no master yet and no error
  };
  const std::vector<Case> cases = {
      {"the high rung not written", playlist("low", 1, three), "", playlist("audio", 1, three), ""},
      {"under 6 s", playlist("low", 1, {2.0, 2.0}), playlist("high", 1, {2.0, 2.0}),
       playlist("audio", 1, three), ""},
      {"different first segments", playlist("low", 1, three), playlist("high", 2, three),
       playlist("audio", 1, three), ""},
      {"different counts", playlist("low", 1, three), playlist("high", 1, {2.0, 2.0, 2.0, 2.0}),
       playlist("audio", 1, three), ""},
      {"durations apart", playlist("low", 1, {2.0, 2.0, 2.0}), playlist("high", 1, {2.0, 2.1, 2.0}),
       playlist("audio", 1, three), "live rung durations differ at 1: 2.000000 vs 2.100000"},
      // Within a microsecond: on to the init files, which are not there.
      {"durations within a microsecond", playlist("low", 1, {2.0, 2.0, 2.0}),
       playlist("high", 1, {2.0, 2.0000005, 2.0}), playlist("audio", 1, three), "open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and a new ladder for each case, because update remembers what earlier polls
    // saw.
    vc::testing::TempDir dir;
    auto f = LiveFamily::create(std::nullopt, "1080", hd_source());
    ASSERT_TRUE(f.has_value());
    // An empty text stands for a playlist not written yet: the file is left out, not created
    // empty.
    if (!c.low.empty()) write(dir.path(), "low-live.m3u8", c.low);
    if (!c.high.empty()) write(dir.path(), "high-live.m3u8", c.high);
    if (!c.audio.empty()) write(dir.path(), "audio-live.m3u8", c.audio);
    auto got = f->update(dir.path(), Time::from_unix(1'000));
    if (c.error.empty()) {
      // Two layers are checked: the poll itself succeeded, and the optional inside it is empty,
      // which means "not yet".
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->has_value());
      EXPECT_FALSE(f->advanced());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, since the message for a missing init file goes on after "open ".
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
  }
}

// The ladder's own command on the installed FFmpeg from the fake tuner's
// 1080i MPEG-2 stream: both rungs and the sound come out lined up, the
// master names their real codecs, and a member that stops advancing for
// more than 6 s after that fails the family.
TEST(LiveFamily, TheCommandRunsOnTheInstalledFfmpegAndLinesUp) {
  vc::testing::TempDir dir;
  const std::string input = dir.path() + "/in.ts";
  ASSERT_TRUE(lt::make_mpeg2_1080i(input, 8).has_value());
  const std::string out = dir.path() + "/out";
  std::filesystem::create_directories(out);
  auto f = LiveFamily::create(std::nullopt, "1080", hd_source());
  ASSERT_TRUE(f.has_value());
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  io::FdReader in{io::Fd(fd)};
  // args holds neither the program name nor an input path: the stream reaches ffmpeg through
  // standard input.
  auto cmd = ffexec::command(Context{}, "ffmpeg", f->args(out));
  // Just the address is handed over, so the reader has to outlive the run.
  cmd->Stdin = &in;
  auto ran = cmd->run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  // update takes the time as an argument, so the stall limit can be crossed without waiting.
  const Time t0 = Time::from_unix(1'000);
  auto got = f->update(out, t0);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_TRUE(f->advanced());
  EXPECT_GE(f->last(), 2);
  // Refers into got, so later polls go into variables of their own; assigning to got would change
  // the text compared below.
  const std::string& master = **got;
  EXPECT_NE(master.find("RESOLUTION=640x360"), std::string::npos) << master;
  EXPECT_NE(master.find("RESOLUTION=1280x720"), std::string::npos) << master;
  EXPECT_NE(master.find("CODECS=\"avc1."), std::string::npos) << master;
  EXPECT_EQ(f->next().size(), 3u);
  // The language was never set, so the default "und" appears.
  EXPECT_NE(f->apple_next().find("LANGUAGE=\"und\""), std::string::npos);

  // Nothing new: the same master, nothing advanced; then the stall.
  auto again = f->update(out, t0.add(std::chrono::seconds(6)));
  // Exactly 6 s without a change is still allowed; the limit has to be exceeded.
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->value_or(""), master);
  EXPECT_FALSE(f->advanced());
  // Counted from t0, when the playlists last changed. Had the unchanged poll at 6 s restarted the
  // clock, only 1 s would have passed and this would not fail.
  auto stalled = f->update(out, t0.add(std::chrono::seconds(7)));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(stalled.error().is(kErrFamilyStalled));
}

}  // namespace
}  // namespace vc::livetv

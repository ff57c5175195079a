// HDR and HEVC channels on live TV, through the server's own start-up
// phases and its API: a player that cannot show HDR, or sends no profile,
// gets a converted picture only when the transcoder can tone-map it on the
// processor (its zscale filter), and is refused with the reason otherwise;
// a player that decodes HEVC gets an HEVC channel copied; a player that
// takes the channel as it comes still has its sound converted when the
// person asked for sound settings. The server's FFmpeg is a wrapper that keeps each run's
// arguments and, for the transcoder without zscale, leaves that filter out
// of its list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "cmd/server/live_server_testing.h"
#include "probe/probe.h"

namespace vc::cmd {
namespace {

// A player that takes H.264 and AAC in MPEG-TS and shows no HDR.
constexpr std::string_view kNoHdr =
    R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"],)"
    R"("hdrTypes":[]})";

class LiveHdr : public testing::LiveServerTest {
 protected:
  // The server over the fake's HDR channel; `zscale` false: the
  // transcoder's filter list lacks zscale.
  void start(bool zscale) {
    const std::string wrapper =
        recording_ffmpeg(zscale ? ""
                                : "case \" $* \" in *\" -filters \"*) ffmpeg \"$@\" | grep -vw "
                                  "zscale; exit 0;; esac\n");
    start_server({}, {entry("4.1", "h264-hdr10"), entry("5.1", "hevc-hdr10"), entry("6.1", "hevc")},
                 {{"VELLUMCAST_FFMPEG_PATH", wrapper}});
  }
  void stop(const Sent& s) {
    EXPECT_EQ(send("DELETE", "/api/live-tv/sessions/" + field(s, "id")).status, 204);
  }
};

// The HDR10 channels, H.264 and HEVC, each to a player that shows no HDR
// and to one that sends no profile (whose plan converts the picture).
struct HdrCase {
  std::string name, number, profile, mode_reason;
};
const std::vector<HdrCase>& hdr_cases() {
  static const std::vector<HdrCase> cases{
      {"H.264 to a player that shows no HDR", "4.1", std::string(kNoHdr), "hdr_unsupported"},
      {"HEVC to a player that shows no HDR", "5.1", std::string(kNoHdr), "hdr_unsupported"},
      {"H.264 to a player without a profile", "4.1", "", "legacy_client"},
      {"HEVC to a player without a profile", "5.1", "", "legacy_client"},
  };
  return cases;
}

TEST_F(LiveHdr, WithoutZscaleAPlayerThatShowsNoHdrIsRefused) {
  start(false);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const HdrCase& c : hdr_cases()) {
    SCOPED_TRACE(c.name);
    Sent s = live(c.number, fmt::format("r{}", ++n), c.profile);
    EXPECT_EQ(field(s, "state"), "failed") << s.body;
    EXPECT_EQ(field(s, "reason"), "source_unsupported") << s.body;
    EXPECT_EQ(field(s, "mode"), "video") << s.body;
    EXPECT_EQ(field(s, "modeReason"), c.mode_reason) << s.body;
    EXPECT_TRUE(live_run(field(s, "id")).empty()) << "no encoder was started";
    send("DELETE", "/api/live-tv/sessions/" + field(s, "id"));
  }
}

TEST_F(LiveHdr, WithZscaleThePictureIsToneMappedAndPlays) {
  start(true);
  if (HasFatalFailure()) return;
  int n = 0;
  for (const HdrCase& c : hdr_cases()) {
    SCOPED_TRACE(c.name);
    Sent s = live(c.number, fmt::format("r{}", ++n), c.profile);
    ASSERT_EQ(field(s, "state"), "playing") << s.body;
    EXPECT_EQ(field(s, "mode"), "video") << s.body;
    EXPECT_EQ(field(s, "modeReason"), c.mode_reason) << s.body;
    const auto args = live_run(field(s, "id"));
    ASSERT_FALSE(args.empty());
    const std::string vf = after(args, "-vf");
    EXPECT_NE(vf.find("zscale=t=linear:npl=100"), std::string::npos) << vf;
    EXPECT_NE(vf.find("tonemap=tonemap=hable"), std::string::npos) << vf;
    EXPECT_NE(vf.find("zscale=t=bt709:m=bt709"), std::string::npos) << vf;
    EXPECT_EQ(after(args, "-c:v"), "libx264");
    // What is served is the source's picture in SDR, with its sound made stereo.
    const auto served = first_segment(s);
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->video.size(), 1u);
    EXPECT_EQ(served->video[0].codec, "h264");
    EXPECT_EQ(served->video[0].width, 640);
    EXPECT_EQ(served->video[0].height, 360);
    EXPECT_EQ(served->video[0].bit_depth, 8);
    EXPECT_EQ(served->video[0].hdr, "");
    ASSERT_EQ(served->audio.size(), 1u);
    EXPECT_EQ(served->audio[0].codec, "aac");
    EXPECT_EQ(served->audio[0].channels, 2);
    stop(s);
  }
}

// A player that decodes HEVC gets the HEVC channels as they come: the
// picture, HDR and all where its display shows HDR10, and the 5.1 sound.
TEST_F(LiveHdr, AnHevcChannelIsCopiedToAPlayerThatListsHevc) {
  start(true);
  if (HasFatalFailure()) return;
  struct Case {
    std::string name, number, hdr_types, pixel_format, hdr;
  } cases[] = {
      {"HEVC", "6.1", "[]", "yuv420p", ""},
      {"HEVC HDR10 to a display that shows it", "5.1", R"(["hdr10"])", "yuv420p10le", "hdr10"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = live(c.number, fmt::format("r{}", ++n),
                  fmt::format(R"(,"profile":{{"segmentFormats":["mpegts"],)"
                              R"("videoCodecs":["h264","hevc"],"audioCodecs":["aac","ac3"],)"
                              R"("hdrTypes":{},"maxAudioChannels":6}})",
                              c.hdr_types));
    ASSERT_EQ(field(s, "state"), "playing") << s.body;
    EXPECT_EQ(field(s, "mode"), "original") << s.body;
    EXPECT_EQ(field(s, "modeReason"), "compatible_source") << s.body;
    const auto args = live_run(field(s, "id"));
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(after(args, "-c:v"), "copy");
    const auto served = first_segment(s);
    ASSERT_TRUE(served.has_value());
    ASSERT_EQ(served->video.size(), 1u);
    EXPECT_EQ(served->video[0].codec, "hevc");
    EXPECT_EQ(served->video[0].width, 640);
    EXPECT_EQ(served->video[0].height, 360);
    EXPECT_EQ(served->video[0].pixel_format, c.pixel_format);
    EXPECT_EQ(served->video[0].hdr, c.hdr);
    ASSERT_EQ(served->audio.size(), 1u);
    EXPECT_EQ(served->audio[0].codec, "ac3");
    EXPECT_EQ(served->audio[0].channels, 6);
    stop(s);
  }
}

// A player that takes the HDR channel as it comes (H.264, 5.1 AC-3, well
// within its rate) would copy it; the person's sound settings turn that
// into a copied picture with converted sound carrying their chain.
TEST_F(LiveHdr, SoundSettingsTurnACopyIntoConvertedSound) {
  start(true);
  if (HasFatalFailure()) return;
  Sent prefs = send("PUT", "/api/me/preferences",
                    R"({"audio":{"dialogueBoost":"high","reduceLoudSounds":"high"}})");
  ASSERT_EQ(prefs.status, 200) << prefs.body;
  Sent s = live("4.1", "r1",
                R"(,"profile":{"segmentFormats":["mpegts"],"videoCodecs":["h264"],)"
                R"("audioCodecs":["ac3"],"hdrTypes":["hdr10"],"maxAudioChannels":6})");
  ASSERT_EQ(field(s, "state"), "playing") << s.body;
  EXPECT_EQ(field(s, "mode"), "audio") << s.body;
  EXPECT_EQ(field(s, "modeReason"), "sound_settings") << s.body;
  const auto args = live_run(field(s, "id"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(after(args, "-c:v"), "copy");
  const std::string af = after(args, "-af");
  EXPECT_NE(af.find("alimiter"), std::string::npos) << af;
  EXPECT_TRUE(af.ends_with("aresample=async=1:first_pts=0")) << af;
  // The picture goes out as the tuner sent it, HDR and all; the sound keeps
  // its six channels for a player that takes them.
  const auto served = first_segment(s);
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->video.size(), 1u);
  EXPECT_EQ(served->video[0].codec, "h264");
  EXPECT_EQ(served->video[0].width, 640);
  EXPECT_EQ(served->video[0].bit_depth, 10);
  EXPECT_EQ(served->video[0].hdr, "hdr10");
  ASSERT_EQ(served->audio.size(), 1u);
  EXPECT_EQ(served->audio[0].channels, 6);
}

}  // namespace
}  // namespace vc::cmd

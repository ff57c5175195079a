/*
 * Checks the play decision by building small probe records and client profiles in memory, passing
 * them to decide and comparing the returned plan field by field. The builders return fresh values,
 * so a test can change one property and leave the others as they were. Most cases go through run,
 * which fixes software capabilities and passes no sidecars; tests that need other capabilities,
 * sidecars or a decoded request call decide themselves. Reasons are compared as whole ordered
 * lists, so both the wording and the order in which decide adds them are pinned. The last parts
 * cover the scaling arithmetic of transcode_size, the bitrate sums and the mapping from reason
 * text to class.
 */
#include "playback/decision/decide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "playback/decision/codecs.h"

namespace vc::playback {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A client without HDR, Matroska, HEVC or surround sound. It sets no size or bitrate limit, so a
// size reduction seen with this profile comes from the server's height cap and adds no resolution
// reason.
Profile web_profile() {
  Profile p;
  p.name = "web";
  p.containers = {"mp4", "webm"};
  p.video_codecs = {"h264", "vp9", "av1"};
  p.audio_codecs = {"aac", "mp3", "opus", "flac"};
  p.max_audio_channels = 2;
  return p;
}

// A client that takes Matroska, HDR10 and six channels. 10-bit HEVC is its own entry, "hevc10",
// beside "hevc"; a profile listing just "hevc" would not cover the HDR sample. Both hdr and
// hdr_types are set because an empty list and a missing one lead to different decisions.
Profile tv_profile() {
  Profile p;
  p.name = "tv";
  p.containers = {"mkv", "mp4", "mpegts"};
  p.video_codecs = {"h264", "hevc", "hevc10"};
  p.audio_codecs = {"aac", "ac3", "eac3"};
  p.max_audio_channels = 6;
  p.hdr = true;
  p.hdr_types = std::vector<std::string>{"hdr10"};
  p.subtitle_formats = {"ass"};
  return p;
}

// The web client with a picture and a bitrate limit. Both lie below the 1080p samples at 5 and 10
// Mb/s, so those samples give two separate reasons, resolution first and bitrate second.
Profile capped_profile() {
  Profile p = web_profile();
  p.name = "capped";
  p.max_width = 1280;
  p.max_height = 720;
  p.max_bitrate = 4'000'000;
  return p;
}

// The stream's own bit_rate is left unset, so plans that copy this video report the file's overall
// rate. A test that wants the stream's rate counted has to set it, as StreamBitrate does.
probe::VideoStream h264_1080() {
  return probe::VideoStream{.index = 0,
                            .codec = "h264",
                            .profile = "High",
                            .width = 1920,
                            .height = 1080,
                            .frame_rate = 23.976,
                            .bit_depth = 8,
                            .field_order = "progressive"};
}

// The layout is filled in for 2, 6 and 8 channels and is empty for other counts. That matters to
// the reason texts: six channels print as "5.1", while three have no layout name and print as "3
// channels".
probe::AudioStream audio(int64_t index, std::string codec, int64_t channels, bool dflt,
                         int64_t bit_rate = 0) {
  return probe::AudioStream{.index = index,
                            .codec = std::move(codec),
                            .channels = channels,
                            .channel_layout = channels == 2   ? "stereo"
                                              : channels == 6 ? "5.1(side)"
                                              : channels == 8 ? "7.1"
                                                              : "",
                            .sample_rate = 48000,
                            .bit_rate = bit_rate,
                            .default_ = dflt};
}

// One sample file. The extension is kept beside the probe record because decide takes it as a
// separate argument and words its container reason with it; name appears just in test traces.
struct Media {
  std::string name;
  std::string ext;
  probe::MediaInfo info;
};

// Codecs that both the web and the TV client play, so the extension alone decides between direct
// play and a remux. The audio rate of 160000 is set because a copied track adds its own rate to
// the total of an encode.
Media h264_aac(std::string ext) {
  Media m{.name = "h264 aac " + ext, .ext = ext};
  m.info.duration_ms = 60000;
  m.info.bit_rate = 5'000'000;
  m.info.video = {h264_1080()};
  m.info.audio = {audio(1, "aac", 2, true, 160000)};
  return m;
}

// The picture suits both clients but DTS suits neither. For the TV the codec is the sole obstacle,
// as six channels fit; for a stereo client the channel count adds a second audio reason.
Media h264_dts() {
  Media m{.name = "h264 dts mkv", .ext = ".mkv"};
  m.info.bit_rate = 10'000'000;
  m.info.video = {h264_1080()};
  m.info.audio = {audio(1, "dts", 6, true, 1'536'000)};
  return m;
}

// The default track is TrueHD with eight channels, which the TV cannot play, and the second is
// AC-3, which it can, so the choice of track changes the mode. The subtitles cover a picture
// format, a styled text format and a plain text one. Stream indexes run on across the kinds, so
// the first subtitle is 3.
Media hdr_2160() {
  Media m{.name = "hevc hdr10 2160p", .ext = ".mkv"};
  m.info.bit_rate = 40'000'000;
  m.info.video = {probe::VideoStream{.index = 0,
                                     .codec = "hevc",
                                     .profile = "Main 10",
                                     .width = 3840,
                                     .height = 2160,
                                     .frame_rate = 23.976,
                                     .bit_depth = 10,
                                     .hdr = "hdr10"}};
  m.info.audio = {audio(1, "truehd", 8, true), audio(2, "ac3", 6, false, 640000)};
  m.info.subtitles = {
      probe::SubtitleStream{
          .index = 3, .codec = "hdmv_pgs_subtitle", .language = "en", .image = true},
      probe::SubtitleStream{.index = 4, .codec = "ass", .language = "en"},
      probe::SubtitleStream{.index = 5, .codec = "subrip", .language = "fr"},
  };
  return m;
}

// Plays unchanged on the TV, while the web client needs its audio converted. This makes it the
// base for tests where a conversion must come from one added cause, such as the sound effects.
Media eac3_mp4() {
  Media m{.name = "eac3 mp4", .ext = ".mp4"};
  m.info.bit_rate = 6'000'000;
  m.info.video = {h264_1080()};
  m.info.audio = {audio(1, "eac3", 6, true, 640000)};
  return m;
}

// A file that differs from the 5 Mb/s sample in its overall rate alone, so a profile with a
// bitrate limit below 25 Mb/s rejects it for that one reason.
Media high_rate() {
  Media m = h264_aac(".mp4");
  m.name = "25 Mb/s mp4";
  m.info.bit_rate = 25'000'000;
  return m;
}

// The profile, compatibility id and codec tag are parameters because together they decide whether
// the HDR10 base layer can be played, and whether the Dolby Vision data must be taken out first.
probe::VideoStream dovi(int64_t profile, int64_t compat, std::string tag) {
  return probe::VideoStream{.index = 0,
                            .codec = "hevc",
                            .profile = "Main 10",
                            .width = 3840,
                            .height = 2160,
                            .frame_rate = 24,
                            .bit_depth = 10,
                            .hdr = "dolbyvision",
                            .dv_profile = profile,
                            .dv_compat = compat,
                            .dv_level = 6,
                            .codec_tag = std::move(tag),
                            .detailed = true};
}

// The audio is stereo AAC, which the TV profiles accept, so the reasons in the Dolby Vision cases
// come from the picture or the container and not from the sound.
Media dovi_media(int64_t profile, int64_t compat, std::string tag, std::string ext) {
  Media m{.name = "dovi", .ext = std::move(ext)};
  m.info.bit_rate = 20'000'000;
  m.info.video = {dovi(profile, compat, std::move(tag))};
  m.info.audio = {audio(1, "aac", 2, true, 192000)};
  return m;
}

// The starting point for capabilities: libx264 as the encoder and pictures scaled down to 1080
// lines. Tests for hardware encoders, larger output or missing audio filters change a copy of it.
hwdevice::Capabilities software() {
  return hwdevice::default_caps("ffmpeg");
}

// The profile in r is overwritten by p, so a caller sets the other request fields in r and passes
// the profile separately. A profile put into r beforehand has no effect here.
Decision run(const Media& m, const Profile& p, Request r = {}) {
  r.profile = p;
  return decide(m.info, m.ext, {}, r, software());
}

// Width, height, codec and channels describe what the client receives, not the source. In a direct
// or remuxed case they equal the source's values. The bitrate is the total for the stream, with
// audio included.
struct Expect {
  Mode mode;
  std::vector<std::string> reasons;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;
  std::string audio_codec;
  int64_t audio_channels = 0;
};

// Crosses clients with files to reach the four modes. A new rule in decide that adds a reason
// changes the lists here, even when the mode stays the same.
TEST(Decide, ProfileByMediaTable) {
  struct Case {
    std::string profile_name;
    Profile profile;
    Media media;
    Expect want;
  };
  // The totals of the encodes are sums. The capped client gets 4,000,000 for video plus 160,000
  // for the copied AAC, or plus 192,000 when DTS becomes stereo AAC. The web client has no limit,
  // so its HDR case takes the 1080p default of 8,000,000 plus 192,000. Where the video is copied
  // and its own rate is unknown, the file's overall rate stands, even if the audio is converted.
  const Case cases[] = {
      {"web", web_profile(), h264_aac(".mp4"), {Mode::Direct, {}, 1920, 1080, 5'000'000, "aac", 2}},
      {"web",
       web_profile(),
       h264_aac(".mkv"),
       {Mode::Remux, {"client cannot play the mkv container"}, 1920, 1080, 5'000'000, "aac", 2}},
      {"tv", tv_profile(), h264_aac(".mkv"), {Mode::Direct, {}, 1920, 1080, 5'000'000, "aac", 2}},
      {"capped",
       capped_profile(),
       h264_aac(".mp4"),
       {Mode::Transcode,
        {"1920x1080 exceeds the client's 1280x720",
         "bitrate 5000 kb/s exceeds the client's 4000 kb/s"},
        1280,
        720,
        4'160'000,
        "aac",
        2}},
      {"capped",
       capped_profile(),
       h264_dts(),
       {Mode::Transcode,
        {"1920x1080 exceeds the client's 1280x720",
         "bitrate 10000 kb/s exceeds the client's 4000 kb/s", "client cannot decode dts audio",
         "6 audio channels exceed the client's 2"},
        1280,
        720,
        4'192'000,
        "aac",
        2}},
      {"tv",
       tv_profile(),
       h264_dts(),
       {Mode::Audio,
        {"client cannot decode dts audio", "audio converted to EAC3 5.1, which keeps it surround"},
        1920,
        1080,
        10'000'000,
        "eac3",
        6}},
      {"web",
       web_profile(),
       hdr_2160(),
       {Mode::Transcode,
        {"client cannot decode hevc10 video", "the screen cannot show HDR10",
         "client cannot decode truehd audio", "8 audio channels exceed the client's 2"},
        1920,
        1080,
        8'192'000,
        "aac",
        2}},
      {"tv",
       tv_profile(),
       hdr_2160(),
       {Mode::Audio,
        {"client cannot decode truehd audio", "8 audio channels exceed the client's 6",
         "audio converted to EAC3 5.1, which keeps it surround"},
        3840,
        2160,
        40'000'000,
        "eac3",
        6}},
      {"web",
       web_profile(),
       eac3_mp4(),
       {Mode::Audio,
        {"client cannot decode eac3 audio", "6 audio channels exceed the client's 2"},
        1920,
        1080,
        6'000'000,
        "aac",
        2}},
      {"tv", tv_profile(), eac3_mp4(), {Mode::Direct, {}, 1920, 1080, 6'000'000, "eac3", 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile_name + " × " + c.media.name);
    Decision d = run(c.media, c.profile);
    EXPECT_EQ(mode_text(d.mode), mode_text(c.want.mode));
    EXPECT_EQ(d.reasons, c.want.reasons);
    EXPECT_EQ(d.video.width, c.want.width);
    EXPECT_EQ(d.video.height, c.want.height);
    EXPECT_EQ(d.audio.codec, c.want.audio_codec);
    EXPECT_EQ(d.audio.channels, c.want.audio_channels);
    EXPECT_EQ(d.bitrate, c.want.bitrate);
    // Direct play is the one mode served as a plain file; a remux, an audio conversion and a
    // transcode all go out as HLS.
    EXPECT_EQ(d.protocol, c.want.mode == Mode::Direct ? "file" : "hls");
  }
}

TEST(Decide, HdrOnWebIsToneMappedWithTheSoftwareEncoder) {
  Decision d = run(hdr_2160(), web_profile());
  EXPECT_FALSE(d.video.copy);
  EXPECT_EQ(d.video.codec, "h264");
  EXPECT_EQ(d.video.encoder, "libx264");
  EXPECT_TRUE(d.video.tone_map);
  // The range and the bit depth in the plan still describe the source after tone mapping is
  // chosen. Code that wants the range of the output has to look at tone_map too.
  EXPECT_EQ(d.video.hdr, "hdr10");
  EXPECT_EQ(d.video.bit_depth, 10);
  EXPECT_FALSE(d.audio.copy);
  EXPECT_EQ(d.audio.index, 1);
  EXPECT_EQ(d.audio.bitrate, 192000);
  EXPECT_EQ(d.audio.source_rate, 48000);
  // Both source tracks stay listed although one is used, so the client can offer the other.
  ASSERT_EQ(d.audio_tracks.size(), 2u);
  EXPECT_TRUE(d.audio_tracks[0].default_);
  EXPECT_EQ(d.audio_tracks[1].codec, "ac3");
  ASSERT_TRUE(d.caps);
  EXPECT_EQ(d.caps->encoder, "libx264");
}

// With an HEVC encoder and a 2160-line cap, an encode can keep both HDR and the full size. The 40
// Mb/s source exceeds the 20 Mb/s limit, so the picture is not copied and the encoder choice
// becomes visible.
TEST(Decide, HevcEncoderKeepsHdrOnlyWhenTheScreenShowsIt) {
  hwdevice::Capabilities caps = software();
  caps.hevc_encoder = "hevc_nvenc";
  caps.encoder = "h264_nvenc";
  caps.max_height = 2160;
  Profile p = tv_profile();
  p.max_bitrate = 20'000'000;  // forces an encode
  Request r;
  r.profile = p;
  Media m = hdr_2160();
  Decision d = decide(m.info, m.ext, {}, r, caps);
  EXPECT_EQ(d.video.codec, "hevc");
  EXPECT_EQ(d.video.encoder, "hevc_nvenc");
  EXPECT_FALSE(d.video.tone_map);
  EXPECT_EQ(d.video.width, 3840);
  EXPECT_EQ(hls_video_range(m.info, d), "PQ");

  // The hdr flag is still true here. An empty list overrides it, so the picture is tone mapped and
  // the playlist range changes from PQ to SDR, while the codec stays HEVC.
  r.profile.hdr_types = std::vector<std::string>{};
  d = decide(m.info, m.ext, {}, r, caps);
  EXPECT_EQ(d.video.codec, "hevc");
  EXPECT_TRUE(d.video.tone_map);
  EXPECT_EQ(hls_video_range(m.info, d), "SDR");
}

// audio_index is the index of the stream in the file, not a position among the audio tracks: 2
// selects the AC-3 track, which is the second of two. It can be copied, so the default track's
// TrueHD conversion is no longer needed.
TEST(Decide, ChosenAudioTrackOtherThanTheDefault) {
  Request r;
  r.audio_index = 2;
  Decision d = run(hdr_2160(), tv_profile(), r);
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"selected audio track requires a remux",
                                                 "client cannot play the mkv container"}));
  EXPECT_EQ(d.mode, Mode::Remux);
  EXPECT_TRUE(d.audio.copy);
  EXPECT_EQ(d.audio.codec, "ac3");
  EXPECT_EQ(d.bitrate, 40'000'000);

  // A client that switches tracks by itself can be given the whole file, so a track other than the
  // default no longer rules out direct play.
  Profile selects = tv_profile();
  selects.selects_audio_track = true;
  d = run(hdr_2160(), selects, r);
  EXPECT_THAT(d.reasons, IsEmpty());
  EXPECT_EQ(d.mode, Mode::Direct);
  EXPECT_EQ(d.mime_type, "video/x-matroska");

  // An unknown index does not fall back to the default track. The plan has no source track then:
  // index and channels are 0 and copy is false, with "aac" as the codec, and the mode is still
  // direct.
  r.audio_index = 99;  // no such stream
  d = run(h264_aac(".mp4"), web_profile(), r);
  EXPECT_EQ(d.mode, Mode::Direct);
  EXPECT_EQ(d.audio.codec, "aac");
  EXPECT_EQ(d.audio.index, 0);
  EXPECT_EQ(d.audio.channels, 0);
  EXPECT_FALSE(d.audio.copy);
}

// Ids are built from a letter and a number: "s" with the stream index for embedded tracks, "x"
// with the position in the sidecar span. A change in the order of the sidecars therefore changes
// which file an id names.
TEST(Decide, SubtitleTracksAndBurnIn) {
  const Sidecar sidecars[] = {{.path = "/m/a.en.srt", .language = "en", .codec = "subrip"},
                              {.path = "/m/a.ssa", .codec = "ssa"},
                              {.path = "/m/a.ass", .codec = "ass", .forced = true}};
  Media m = hdr_2160();
  Request r;
  r.profile = tv_profile();
  Decision d = decide(m.info, m.ext, sidecars, r, software());
  ASSERT_EQ(d.subtitles.size(), 6u);
  struct Want {
    std::string id, format, source;
    bool burn_in_only, external;
  };
  // The TV lists "ass", so ASS tracks keep their format, embedded or not. "ssa" does not count as
  // "ass" and is offered as WebVTT, like SubRip. The picture subtitle has no text form, which
  // leaves burning in as its one way to be shown.
  const Want want[] = {
      {"s3", "image", "embedded", true, false},   {"s4", "ass", "embedded", false, false},
      {"s5", "webvtt", "embedded", false, false}, {"x0", "webvtt", "sidecar", false, true},
      {"x1", "webvtt", "sidecar", false, true},   {"x2", "ass", "sidecar", false, true}};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(d.subtitles[i].id, want[i].id);
    EXPECT_EQ(d.subtitles[i].format, want[i].format);
    EXPECT_EQ(d.subtitles[i].source, want[i].source);
    EXPECT_EQ(d.subtitles[i].burn_in_only, want[i].burn_in_only);
    EXPECT_EQ(d.subtitles[i].external, want[i].external);
  }
  EXPECT_TRUE(d.subtitles[5].forced);
  EXPECT_FALSE(d.burn_in);

  // A picture subtitle is burned in when chosen; a text one only on request.
  struct BurnCase {
    std::string id;
    bool burn_in;
    bool burned;
  };
  const BurnCase burns[] = {
      {"s3", false, true}, {"s4", false, false}, {"s4", true, true},
      {"x0", true, true},  {"d7", true, false},  // downloads are not in the decision's list
  };
  for (const auto& b : burns) {
    SCOPED_TRACE(b.id + (b.burn_in ? " burnIn" : ""));
    Request br;
    br.profile = tv_profile();
    br.subtitle_id = b.id;
    br.burn_in = b.burn_in;
    Decision bd = decide(m.info, m.ext, sidecars, br, software());
    // The expected outcomes differ for the same track: "s4" is left alone without the flag and
    // burned in with it, while "s3" is burned in either way. An id that matches no listed track
    // burns in nothing, even with the flag set.
    EXPECT_EQ(bd.burn_in.has_value(), b.burned);
    if (b.burned) {
      EXPECT_EQ(bd.burn_in->id, b.id);
      EXPECT_EQ(bd.mode, Mode::Transcode);
      EXPECT_THAT(bd.reasons, ::testing::Contains("subtitle burn-in requested"));
      EXPECT_EQ(reason_kind("subtitle burn-in requested"), "subtitles");
    } else {
      // Without burn-in the mode is still not direct, because the default TrueHD track has to be
      // converted for this client.
      EXPECT_EQ(bd.mode, Mode::Audio);
    }
  }
}

// The profiles differ in whether a Dolby Vision class such as "dovi8" is listed and in the
// containers. All three still list "hevc10" and HDR10, so a base layer that is HDR10 can be played
// by each of them.
TEST(Decide, DolbyVision) {
  Profile hdr10_tv = tv_profile();
  hdr10_tv.hdr_types = std::vector<std::string>{"hdr10"};
  Profile dovi8_tv = hdr10_tv;
  dovi8_tv.video_codecs.push_back("dovi8");
  Profile dovi7_no_mkv = hdr10_tv;
  dovi7_no_mkv.containers = {"mp4"};
  dovi7_no_mkv.video_codecs.push_back("dovi7");

  // hdr is the range the client is sent, except when the source has to be transcoded, where it
  // still names the source's range. dv_profile is 0 unless the Dolby Vision data is kept.
  struct Case {
    std::string name;
    Media media;
    Profile profile;
    Mode mode;
    std::vector<std::string> reasons;
    std::string hdr;
    bool keep_dv;
    bool strip_dv;
    int64_t dv_profile;
    bool tone_map;
  };
  // The first two cases differ in the codec tag alone. With "hvc1" a player reads 8.1 as plain
  // HDR10 and the file plays directly; with "dvh1" the data must be stripped, which takes a remux.
  // Listing "dovi7" does not help when the Matroska container must be left, so that case is
  // stripped as well. Profile 5 has compatibility id 0, no HDR10 base to fall back on, and is
  // transcoded.
  const Case cases[] = {
      {"8.1 hvc1 without dovi8",
       dovi_media(8, 1, "hvc1", ".mp4"),
       hdr10_tv,
       Mode::Direct,
       {},
       "hdr10",
       false,
       false,
       0,
       false},
      {"8.1 dvh1 without dovi8",
       dovi_media(8, 1, "dvh1", ".mp4"),
       hdr10_tv,
       Mode::Remux,
       {"Dolby Vision 8 is sent as its HDR10 base layer, which needs a remux"},
       "hdr10",
       false,
       true,
       0,
       false},
      {"8.1 with dovi8",
       dovi_media(8, 1, "hvc1", ".mp4"),
       dovi8_tv,
       Mode::Direct,
       {},
       "dolbyvision",
       true,
       false,
       8,
       false},
      {"7 in mkv, dovi7 listed, mkv not",
       dovi_media(7, 6, "dvhe", ".mkv"),
       dovi7_no_mkv,
       Mode::Remux,
       {"client cannot play the mkv container",
        "Dolby Vision 7 is sent as its HDR10 base layer, which needs a remux"},
       "hdr10",
       false,
       true,
       0,
       false},
      {"5 without dovi5",
       dovi_media(5, 0, "dvh1", ".mp4"),
       hdr10_tv,
       Mode::Transcode,
       {"client cannot play Dolby Vision 5",
        "the server cannot convert Dolby Vision 5's colours, so they will be off"},
       "dolbyvision",
       false,
       false,
       0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = run(c.media, c.profile);
    EXPECT_EQ(mode_text(d.mode), mode_text(c.mode));
    EXPECT_EQ(d.reasons, c.reasons);
    EXPECT_EQ(d.video.hdr, c.hdr);
    EXPECT_EQ(d.video.keep_dv, c.keep_dv);
    EXPECT_EQ(d.video.strip_dv, c.strip_dv);
    EXPECT_EQ(d.video.dv_profile, c.dv_profile);
    EXPECT_EQ(d.video.tone_map, c.tone_map);
  }

  // Without hdrTypes a Dolby Vision stream is copied as it is when the codec
  // class is listed and the hdr flag is set.
  Profile old_tv = tv_profile();
  // A missing list is not the same as an empty one. This profile names no Dolby Vision class, yet
  // profile 7 is played directly instead of being stripped to HDR10.
  old_tv.hdr_types.reset();
  Decision d = run(dovi_media(7, 6, "dvhe", ".mkv"), old_tv);
  EXPECT_EQ(d.mode, Mode::Direct);
  EXPECT_EQ(d.video.hdr, "dolbyvision");
  EXPECT_EQ(hls_codecs(dovi_media(7, 6, "dvhe", ".mkv").info, d), "");
}

// Goes through the JSON decoder because the difference between a missing key and an empty list
// must survive there: missing leaves the hdr flag in charge, empty says that no HDR type can be
// shown.
TEST(Decide, HdrTypesAbsentDiffersFromEmptyThroughJson) {
  auto absent = json::decode<Request>(
      R"({"profile":{"containers":["mkv"],"videoCodecs":["hevc10"],"audioCodecs":["aac"],"hdr":true}})");
  auto empty = json::decode<Request>(
      R"({"profile":{"containers":["mkv"],"videoCodecs":["hevc10"],"audioCodecs":["aac"],"hdr":true,"hdrTypes":[]}})");
  ASSERT_TRUE(absent) << absent.error().message();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_FALSE(absent->profile.hdr_types.has_value());
  ASSERT_TRUE(empty->profile.hdr_types.has_value());
  EXPECT_TRUE(empty->profile.hdr_types->empty());

  Media m = hdr_2160();
  // The TrueHD default track would add audio reasons and prevent direct play, so it is replaced by
  // one the request accepts. What remains is decided by the HDR fields.
  m.info.audio = {audio(1, "aac", 2, true)};
  Decision direct = decide(m.info, m.ext, {}, *absent, software());
  EXPECT_EQ(direct.mode, Mode::Direct);
  EXPECT_EQ(direct.mime_type, "video/x-matroska");
  EXPECT_EQ(direct.video.hdr, "hdr10");
  EXPECT_EQ(direct.start_ms, 0);

  Decision mapped = decide(m.info, m.ext, {}, *empty, software());
  EXPECT_EQ(mapped.reasons, std::vector<std::string>{"the screen cannot show HDR10"});
  EXPECT_EQ(mapped.mode, Mode::Transcode);
  EXPECT_TRUE(mapped.video.tone_map);

  // Re-encoding keeps the distinction.
  EXPECT_THAT(json::encode(absent->profile), Not(HasSubstr("hdrTypes")));
  EXPECT_THAT(json::encode(empty->profile), HasSubstr(R"("hdrTypes":[])"));
}

// Compares the encoded text as a whole, so the names, the order and the omission of keys are all
// fixed. A new field that is always written breaks this test.
TEST(Decide, JsonKeys) {
  probe::MediaInfo info;
  info.duration_ms = 1000;
  info.video = {h264_1080()};
  Request r;
  r.profile = web_profile();
  // A negative start is clamped, which is why the text below has startMs 0 and not -5.
  r.start_ms = -5;
  Decision d = decide(info, ".webm", {}, r, software());
  std::string text = json::encode(d);
  // The record has no audio stream, so the plan is index 0 with "aac" and no copy, and keys such
  // as channels are left out. Empty lists are still written as [], and the unknown bitrate as 0.
  EXPECT_EQ(
      text,
      R"({"mode":"direct","reasons":[],"protocol":"file","url":"","mimeType":"video/webm",)"
      R"("playId":"","durationMs":1000,"startMs":0,"resumeMs":0,"bitrate":0,)"
      R"("video":{"codec":"h264","copy":true,"width":1920,"height":1080,"bitDepth":8,"toneMap":false},)"
      R"("audio":{"index":0,"codec":"aac","copy":false},"audioTracks":[],"subtitles":[],"segments":[],)"
      R"("creditsMs":0,"watchedAtMs":0,"upNextMs":0})");

  // The bitrate and the source layout are set here but do not appear in the text: they serve the
  // server's own use of the plan and are not sent to the client.
  AudioPlan plan{.index = 2, .codec = "aac", .channels = 2, .bitrate = 192000};
  plan.effects = AudioEffects{.dialogue = "medium"};
  plan.source_layout = "5.1";
  EXPECT_EQ(
      json::encode(plan),
      R"({"index":2,"codec":"aac","copy":false,"channels":2,"effects":{"dialogue":"medium"}})");

  // The two Dolby Vision flags and deinterlace are true and still absent from the text, as is the
  // zero size. toneMap is written even when false.
  VideoPlan video{
      .codec = "hevc", .copy = true, .keep_dv = true, .strip_dv = true, .deinterlace = true};
  EXPECT_EQ(json::encode(video), R"({"codec":"hevc","copy":true,"toneMap":false})");

  // download and effects cannot be set through the request body. The decoder accepts the keys
  // without an error and leaves the fields at their defaults, so server code has to fill them in.
  Request back =
      *json::decode<Request>(R"({"profile":{},"download":true,"effects":{"dialogue":"high"}})");
  EXPECT_FALSE(back.download);
  EXPECT_TRUE(back.effects.empty());
}

// Rules that depend on the codec's frames or the container rather than on the client's list alone.
// Six-channel FLAC is re-encoded although the client lists FLAC, so the codec stays "flac" while
// copy is false.
TEST(Decide, AudioRules) {
  struct Case {
    std::string name;
    probe::AudioStream track;
    std::string ext;
    std::vector<std::string> audio_codecs;
    std::vector<std::string> reasons;
    bool copy;
    std::string codec;
  };
  // PCM variants such as "pcm_s24le" are matched against the single class "pcm", but a copied plan
  // keeps the exact name. The list decides the target too: FLAC 5.1 stays lossless because "flac"
  // is listed, and three-channel ALAC becomes AAC.
  const Case cases[] = {
      {"flac 5.1",
       audio(1, "flac", 6, true),
       ".mkv",
       {"aac", "flac"},
       {"flac 5.1 frames can be larger than players take",
        "audio converted to FLAC 5.1, which keeps it lossless"},
       false,
       "flac"},
      {"flac stereo", audio(1, "flac", 2, true), ".mkv", {"aac", "flac"}, {}, true, "flac"},
      {"alac 3ch",
       audio(1, "alac", 3, true),
       ".mkv",
       {"aac", "alac"},
       {"alac 3 channels frames can be larger than players take"},
       false,
       "aac"},
      {"pcm in mkv", audio(1, "pcm_s24le", 2, true), ".mkv", {"aac", "pcm"}, {}, true, "pcm_s24le"},
      {"pcm in mp4",
       audio(1, "pcm_s16le", 2, true),
       ".mp4",
       {"aac", "pcm"},
       {"PCM audio is copied only in direct play of Matroska"},
       false,
       "aac"},
      {"pcm unlisted",
       audio(1, "pcm_s16le", 2, true),
       ".mkv",
       {"aac"},
       {"client cannot decode pcm audio"},
       false,
       "aac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe::MediaInfo info;
    info.bit_rate = 3'000'000;
    info.video = {h264_1080()};
    info.audio = {c.track};
    Request r;
    r.profile = tv_profile();
    r.profile.audio_codecs = c.audio_codecs;
    // 0 means no channel limit. With the TV's usual limit removed, a refusal in these cases comes
    // from the codec rules and not from a channel count.
    r.profile.max_audio_channels = 0;
    Decision d = decide(info, c.ext, {}, r, software());
    EXPECT_EQ(d.reasons, c.reasons);
    EXPECT_EQ(d.audio.copy, c.copy);
    EXPECT_EQ(d.audio.codec, c.codec);
  }
}

// The source plays unchanged on this client, so an applied effect is the sole cause of a
// conversion. Effects need decoded samples, which is why a copy is impossible once one is applied.
TEST(Decide, SoundEffects) {
  struct Case {
    std::string name;
    hwdevice::AudioFilters filters;
    bool download;
    std::vector<std::string> reasons;
    bool copy;
  };
  // The filters are not equal in weight. Without the limiter both effects are dropped and the
  // track is copied; without the compressor just the loudness part is lost and dialogue is still
  // boosted. A download ignores the effects and adds no note.
  const Case cases[] = {
      {"no limiter",
       {.no_limiter = true},
       false,
       {"sound settings not applied: the server's ffmpeg has no alimiter filter"},
       true},
      {"all filters",
       {},
       false,
       {"dialogue boosted (medium)", "loud sounds reduced (high)",
        "audio converted to EAC3 5.1, which keeps it surround"},
       false},
      {"no compressor",
       {.no_compressor = true},
       false,
       {"loud sounds not reduced: the server's ffmpeg has no acompressor filter",
        "dialogue boosted (medium)", "audio converted to EAC3 5.1, which keeps it surround"},
       false},
      {"download", {}, true, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hwdevice::Capabilities caps = software();
    caps.audio = c.filters;
    Request r;
    r.profile = tv_profile();
    r.download = c.download;
    r.effects = {.dialogue = "medium", .loudness = "high"};
    Media m = eac3_mp4();
    Decision d = decide(m.info, m.ext, {}, r, caps);
    EXPECT_EQ(d.reasons, c.reasons);
    EXPECT_EQ(d.audio.copy, c.copy);
    // These texts are notes about the sound, not obstacles on the client's side, so they must map
    // to the empty class even when they lead to a conversion.
    for (const auto& reason : d.reasons) EXPECT_EQ(reason_kind(reason), "") << reason;
    if (!c.copy) {
      ASSERT_TRUE(d.audio.effects);
      EXPECT_EQ(d.audio.effects->dialogue, "medium");
      // The layout is kept as probed, with "(side)", while the reason text prints the shorter
      // "5.1".
      EXPECT_EQ(d.audio.source_layout, "5.1(side)");
      EXPECT_EQ(d.audio.source_channels, 6);
      EXPECT_EQ(d.audio.filters, c.filters);
    }
  }
}

// A file with sound alone is still a transcode with an H.264 plan of width 0, and its audio is
// copied because the client can play it.
TEST(Decide, NoVideoStream) {
  probe::MediaInfo info;
  info.audio = {audio(0, "aac", 2, true)};
  Request r;
  r.profile = web_profile();
  Decision d = decide(info, ".mp4", {}, r, software());
  EXPECT_EQ(d.reasons, std::vector<std::string>{"no video stream"});
  EXPECT_EQ(d.mode, Mode::Transcode);
  EXPECT_EQ(d.protocol, "hls");
  EXPECT_EQ(d.video.codec, "h264");
  EXPECT_EQ(d.video.width, 0);
  EXPECT_FALSE(d.video.tone_map);
  EXPECT_TRUE(d.audio.copy);
}

TEST(Decide, InterlacedSourceIsDeinterlacedAndStartKept) {
  for (std::string order : {"tt", "bb", "tb", "bt", "progressive", ""}) {
    SCOPED_TRACE(order);
    probe::MediaInfo info;
    info.video = {h264_1080()};
    info.video[0].field_order = order;
    Request r;
    r.profile = capped_profile();
    r.start_ms = 42000;
    Decision d = decide(info, ".mp4", {}, r, software());
    // The four interlaced field orders are the two-letter ones, so the length tells them from
    // "progressive" and the empty, unknown order. The capped profile forces an encode in each
    // round, since deinterlacing cannot be done on a copied picture.
    EXPECT_EQ(d.video.deinterlace, order.size() == 2);
    EXPECT_EQ(d.start_ms, 42000);
  }
}

// AVI keeps only each picture's place in decode order: with B-frames a
// copy into HLS has no times to give its pictures, so the picture is
// converted, unless the player reads the file itself.
TEST(Decide, AviPicturesStoredOutOfOrderAreConvertedUnlessPlayedFromTheFile) {
  struct Case {
    const char* name;
    const char* ext;
    int64_t reorder_depth;
    bool player_reads_avi;
    Mode want;
  };
  const Case cases[] = {
      {"AVI with B-frames", ".avi", 2, false, Mode::Transcode},
      {"AVI without", ".avi", 0, false, Mode::Remux},
      {"Matroska with B-frames", ".mkv", 2, false, Mode::Remux},
      {"AVI with B-frames played from the file", ".avi", 2, true, Mode::Direct},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probe::MediaInfo info;
    info.video = {h264_1080()};
    info.video[0].reorder_depth = c.reorder_depth;
    info.audio = {audio(1, "aac", 2, true)};
    Request r;
    r.profile = web_profile();
    // Listing the container is the one difference from the first case. It allows direct play,
    // where the player takes the pictures from the file and no HLS copy is made.
    if (c.player_reads_avi) r.profile.containers.emplace_back("avi");
    Decision d = decide(info, c.ext, {}, r, software());
    EXPECT_EQ(d.mode, c.want);
    EXPECT_EQ(d.video.copy, c.want != Mode::Transcode);
  }
}

// A stored record from before the pictures' order was probed does not
// tell whether an AVI has B-frames: it is played as one that may.
TEST(Decide, AviWhoseStoredRecordDoesNotTellItsPictureOrderIsConverted) {
  // The entry under "extra" gives the field order but no reorder depth. The decision must keep
  // "unknown" apart from a probed 0, as an AVI known to have no B-frames is remuxed.
  auto info = probe::parse(
      R"({"container":"avi","video":[{"index":0,"codec":"h264","width":1920,"height":1080,)"
      R"("frameRate":23.976,"bitDepth":8,"default":true}],)"
      R"("audio":[{"index":1,"codec":"aac","channels":2,"sampleRate":48000,"default":true}],)"
      R"("extra":{"startUs":0,"chapters":[],"video":[{"index":0,"fieldOrder":"progressive"}]}})");
  ASSERT_TRUE(info) << info.error().message();
  Request r;
  r.profile = web_profile();
  Decision d = decide(*info, ".avi", {}, r, software());
  EXPECT_EQ(d.mode, Mode::Transcode);
  EXPECT_FALSE(d.video.copy);
}

TEST(TranscodeSize, Table) {
  struct Case {
    int64_t w, h, max_height, client_w, client_h, want_w, want_h;
  };
  // Pictures are fitted into a 16:9 box: with no cap given, 3840x1600 is limited by the width of
  // 1920 and becomes 1920x800. Sizes round down to even: 1080x1920 scales to 607.5x1080, giving
  // 606. 3x1 would round to a height of 0 and is raised to 2. A width of 0 means the size is
  // unknown, and both values come back as they are.
  const Case cases[] = {
      {3840, 1600, 0, 0, 0, 1920, 800},
      {1080, 1920, 0, 0, 0, 606, 1080},
      {1919, 799, 0, 0, 0, 1918, 798},
      {3840, 2160, 2160, 1920, 1080, 1920, 1080},
      {3840, 2160, 2160, 0, 0, 3840, 2160},
      {0, 1080, 0, 0, 0, 0, 1080},
      {3, 1, 0, 0, 0, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " cap " << c.max_height);
    Profile p;
    p.max_width = c.client_w;
    p.max_height = c.client_h;
    EXPECT_EQ(transcode_size(c.w, c.h, c.max_height, p), std::make_pair(c.want_w, c.want_h));
  }
}

// The unset width limit prints as 0 and is not applied as a limit. The server's cap is raised to
// 2160 so that the reduction to 1920x1080 comes from the client. Without an audio track the
// bitrate is the bare 1080p default.
TEST(Decide, ResolutionReasonPrintsTheLimitsAsSent) {
  probe::MediaInfo info;
  info.video = {
      probe::VideoStream{.codec = "h264", .profile = "High", .width = 3840, .height = 2160}};
  hwdevice::Capabilities caps = software();
  caps.max_height = 2160;
  Request r;
  r.profile = tv_profile();
  r.profile.max_height = 1080;
  Decision d = decide(info, ".mkv", {}, r, caps);
  EXPECT_EQ(d.reasons, std::vector<std::string>{"3840x2160 exceeds the client's 0x1080"});
  EXPECT_EQ(d.video.width, 1920);
  EXPECT_EQ(d.video.height, 1080);
  EXPECT_EQ(d.bitrate, 8'000'000);
}

TEST(Decide, StreamBitrate) {
  // Converted audio over copied video counts the video stream's own rate.
  Media m = eac3_mp4();
  m.info.video[0].bit_rate = 5'500'000;
  // 5,500,000 for the copied video plus 192,000 for the new stereo AAC. Without the stream's own
  // rate the result would be the file's 6,000,000.
  EXPECT_EQ(run(m, web_profile()).bitrate, 5'692'000);
  // Encodes take the client's cap, else the height's default, plus audio.
  Media hdr = hdr_2160();
  Profile capped = web_profile();
  capped.max_bitrate = 3'000'000;
  EXPECT_EQ(run(hdr, capped).bitrate, 3'192'000);
  Media wide = h264_aac(".mp4");
  wide.info.video[0].width = 3840;
  wide.info.video[0].height = 1600;
  wide.info.video[0].codec = "hevc";
  wide.info.video[0].profile = "Main";
  wide.info.audio = {audio(1, "ac3", 2, true, 192000)};
  Decision d = run(wide, web_profile());
  EXPECT_EQ(d.video.width, 1920);
  EXPECT_EQ(d.video.height, 800);
  // The 1920x800 output gets the same 8,000,000 as a full 1920x1080 picture, and the converted
  // AC-3 adds 192,000.
  EXPECT_EQ(d.bitrate, 8'192'000);
  // A remux of a file whose overall rate is known is that rate.
  EXPECT_EQ(run(high_rate(), tv_profile()).bitrate, 25'000'000);
  Profile limited = tv_profile();
  // The same file that the unlimited TV profile accepts is now 5 Mb/s over. A rate above the limit
  // needs a new encode of the picture, as a remux would not lower it.
  limited.max_bitrate = 20'000'000;
  d = run(high_rate(), limited);
  EXPECT_EQ(d.reasons,
            std::vector<std::string>{"bitrate 25000 kb/s exceeds the client's 20000 kb/s"});
  EXPECT_EQ(d.mode, Mode::Transcode);
}

// Holds one text for each form the classifier has to know, some of them not written by decide.
// Changing the words of a reason means updating this table and the matching together, or the text
// falls into "other". The last word separates "hevc video" from "aac audio" after the same
// opening, and notes that explain a result without causing it give the empty class.
TEST(ReasonKind, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"3840x2160 exceeds the client's 1920x1080", "resolution"},
      {"bitrate 25000 kb/s exceeds the client's 20000 kb/s", "bitrate"},
      {"audio converted to EAC3 5.1, which keeps it surround", ""},
      {"client cannot play the mkv container", "container"},
      {"client cannot decode hevc video", "video-format"},
      {"client cannot decode aac audio", "audio-format"},
      {"client cannot play Dolby Vision 5", "video-format"},
      {"Dolby Vision 8 is sent as its HDR10 base layer, which needs a remux", "video-format"},
      {"the screen cannot show HDR10", "video-format"},
      {"no video stream", "video-format"},
      {"8 audio channels exceed the client's 2", "audio-channels"},
      {"PCM audio is copied only in direct play of Matroska", "audio-format"},
      {"flac 5.1 frames can be larger than players take", "audio-format"},
      {"subtitle burn-in requested", "subtitles"},
      {"selected audio track requires a remux", "audio-track"},
      {"audio track 2 (French) from the person's audio languages", "audio-track"},
      {"h264_nvenc failed, so the transcode runs in software", ""},
      {"the server cannot convert Dolby Vision 5's colours, so they will be off", ""},
      {"something new", "other"},
  };
  for (const auto& [text, kind] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(reason_kind(text), kind);
  }
}

}  // namespace
}  // namespace vc::playback

/*
 * Checks the container, codec and range texts against hand-built probe records and decisions, with
 * no media files. The helpers build a file with one video and a plan that copies it; table-driven
 * cases then vary one aspect at a time, and a scoped trace names the failing row. Fields left out
 * of a record keep their defaults, and several cases rely on this to cover an unknown frame rate,
 * bit depth or profile.
 */
#include "playback/decision/codecs.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

TEST(Containers, ByExtension) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {".MKV", "mkv", "video/x-matroska"},  {".m2ts", "mpegts", "video/mp2t"},
      {".ts", "mpegts", "video/mp2t"},      {".mov", "mp4", "video/mp4"},
      {".m4v", "mp4", "video/mp4"},         {".avi", "avi", "video/x-msvideo"},
      {".webm", "webm", "video/webm"},      {".flv", "flv", "application/octet-stream"},
      {"", "", "application/octet-stream"},
  };
  // The MIME type is checked beside the container because it is derived from it: ".mov" must first
  // become "mp4" to get "video/mp4".
  for (const auto& [ext, container, mime] : cases) {
    SCOPED_TRACE(ext);
    EXPECT_EQ(container_of(ext), container);
    EXPECT_EQ(mime_type(ext), mime);
  }
}

probe::MediaInfo one_video(probe::VideoStream v, probe::AudioStream a = {}) {
  probe::MediaInfo info;
  info.video = {std::move(v)};
  // An audio stream without a codec is not added, so the default argument gives a file with no
  // audio.
  if (!a.codec.empty()) info.audio = {std::move(a)};
  return info;
}

Decision copied(std::string audio_codec = "", bool audio_copy = true) {
  Decision d;
  d.video.copy = true;
  d.audio.codec = std::move(audio_codec);
  d.audio.copy = audio_copy;
  // The copied AAC cases need their probed track to have this same index, or its HE-AAC profile
  // would not be found.
  d.audio.index = 1;
  // The plan's width and height stay unset, so the texts use the stream's own size, and neither
  // the keep nor the strip flag is set.
  return d;
}

TEST(HlsCodecs, VideoStrings) {
  struct Case {
    std::string name;
    probe::VideoStream v;
    std::string want;
  };
  auto h264 = [](int64_t w, int64_t h, double fps) {
    return probe::VideoStream{
        .codec = "h264", .profile = "High", .width = w, .height = h, .frame_rate = fps};
  };
  auto hevc = [](std::string profile, int64_t w, int64_t h, double fps, int64_t depth) {
    return probe::VideoStream{.codec = "hevc",
                              .profile = std::move(profile),
                              .width = w,
                              .height = h,
                              .frame_rate = fps,
                              .bit_depth = depth};
  };
  // The sizes sit near level limits. 1280x720 at 30 fps is 3600 macroblocks and 108000 a second,
  // exactly the limits of level 31, written 1F. 3840x2160 is 8294400 samples, at 24 fps 199065600
  // a second, which fits HEVC level 150; at 60 fps it is 497664000 and needs 153.
  const Case cases[] = {
      {"h264 1080p24", h264(1920, 1080, 23.976), "avc1.640028"},
      {"h264 1080p60", h264(1920, 1080, 60), "avc1.64002A"},
      {"h264 720p30", h264(1280, 720, 30), "avc1.64001F"},
      {"h264 2160p24", h264(3840, 2160, 24), "avc1.640033"},
      {"h264 8K120 beyond the table", h264(7680, 4320, 120), "avc1.64003E"},
      {"h264 baseline",
       {.codec = "h264",
        .profile = "Constrained Baseline",
        .width = 640,
        .height = 360,
        .frame_rate = 30},
       "avc1.42E01E"},
      {"h264 unknown profile",
       {.codec = "h264", .profile = "Extended", .width = 640, .height = 360},
       ""},
      {"hevc main10 2160p24", hevc("Main 10", 3840, 2160, 24, 10), "hvc1.2.4.L150.B0"},
      {"hevc main10 2160p60", hevc("Main 10", 3840, 2160, 60, 10), "hvc1.2.4.L153.B0"},
      {"hevc main 1080p24", hevc("Main", 1920, 1080, 24, 8), "hvc1.1.6.L120.B0"},
      {"hevc no profile, 10 bits", hevc("", 1920, 1080, 24, 10), "hvc1.2.4.L120.B0"},
      {"hevc rext", hevc("Rext", 1920, 1080, 24, 12), ""},
      {"av1 main 10-bit",
       {.codec = "av1",
        .profile = "Main",
        .width = 1920,
        .height = 1080,
        .frame_rate = 24,
        .bit_depth = 10},
       "av01.0.08M.10"},
      {"av1 no depth",
       {.codec = "av1", .profile = "High", .width = 3840, .height = 2160, .frame_rate = 60},
       "av01.1.13M.08"},
      {"vp9", {.codec = "vp9", .width = 1920, .height = 1080}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan has no audio codec, so the result is the video text alone, without a comma.
    EXPECT_EQ(hls_codecs(one_video(c.v), copied()), c.want);
  }
}

TEST(HlsCodecs, EncodedVideoAndAudio) {
  probe::VideoStream src{.codec = "hevc",
                         .profile = "Main 10",
                         .width = 3840,
                         .height = 1600,
                         .bit_depth = 10,
                         .hdr = "hdr10"};
  Decision enc;
  // The source has no frame rate, so 30 is assumed: 1920x800 is 6000 macroblocks and 180000 a
  // second, which level 40 (hex 28) holds. The hdr field is set but tone mapped, so the range must
  // be SDR.
  enc.video = {.codec = "h264", .width = 1920, .height = 800, .hdr = "hdr10", .tone_map = true};
  enc.audio = {.index = 1, .codec = "aac"};
  EXPECT_EQ(hls_codecs(one_video(src), enc), "avc1.640028,mp4a.40.2");
  EXPECT_EQ(hls_video_range(one_video(src), enc), "SDR");
  // Without tone mapping the same HDR source must give the 10-bit HEVC form and PQ.
  enc.video = {.codec = "hevc", .width = 3840, .height = 1600, .hdr = "hdr10"};
  enc.audio = {};
  EXPECT_EQ(hls_codecs(one_video(src), enc), "hvc1.2.4.L150.B0");
  EXPECT_EQ(hls_video_range(one_video(src), enc), "PQ");

  probe::VideoStream h264{
      .codec = "h264", .profile = "High", .width = 1920, .height = 1080, .frame_rate = 24};
  struct Case {
    std::string codec, profile;
    bool copy;
    std::string want;
  };
  // A converted HE-AAC track must be described as plain AAC, since its source profile no longer
  // applies. The dts row expects nothing at all, because a missing audio text also drops the video
  // text.
  const Case cases[] = {
      {"aac", "HE-AAC", true, "avc1.640028,mp4a.40.5"},
      {"aac", "he-aacv2", true, "avc1.640028,mp4a.40.29"},
      {"aac", "HE-AAC", false, "avc1.640028,mp4a.40.2"},
      {"ac3", "", true, "avc1.640028,ac-3"},
      {"eac3", "", false, "avc1.640028,ec-3"},
      {"flac", "", false, "avc1.640028,fLaC"},
      {"mp3", "", true, "avc1.640028,mp4a.40.34"},
      {"opus", "", true, "avc1.640028,Opus"},
      {"dts", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + c.profile);
    auto info =
        one_video(h264, probe::AudioStream{.index = 1, .codec = c.codec, .profile = c.profile});
    EXPECT_EQ(hls_codecs(info, copied(c.codec, c.copy)), c.want);
  }
  // A file without video has no codec list, even when its audio could be named.
  EXPECT_EQ(hls_codecs(probe::MediaInfo{}, copied("aac")), "");
}

TEST(HlsCodecs, DolbyVision) {
  auto dv = [](int64_t profile, int64_t compat) {
    return probe::VideoStream{.codec = "hevc",
                              .profile = "Main 10",
                              .width = 3840,
                              .height = 2160,
                              .frame_rate = 24,
                              .bit_depth = 10,
                              .hdr = "dolbyvision",
                              .dv_profile = profile,
                              .dv_compat = compat,
                              .dv_level = 6,
                              .detailed = true};
  };
  // The same kept plan serves each row, so the differences come from the stream's profile and
  // compatibility id.
  Decision kept = copied();
  kept.video.keep_dv = true;
  kept.video.hdr = "dolbyvision";
  struct Case {
    std::string name;
    probe::VideoStream v;
    std::string codecs, supplemental, range;
  };
  // Profile 8 names its HEVC base in the codec list and Dolby Vision only in the supplemental
  // text; profile 5 has no such base and does the reverse. Id 3 has no brand, so its supplemental
  // text is empty and its range falls back to PQ.
  const Case cases[] = {
      {"8.1", dv(8, 1), "hvc1.2.4.L150.B0", "dvh1.08.06/db1p", "PQ"},
      {"8.4", dv(8, 4), "hvc1.2.4.L150.B0", "dvh1.08.06/db4h", "HLG"},
      {"8.2", dv(8, 2), "hvc1.2.4.L150.B0", "dvh1.08.06/db2g", "SDR"},
      {"8 with an unbranded id", dv(8, 3), "hvc1.2.4.L150.B0", "", "PQ"},
      {"5", dv(5, 0), "dvh1.05.06", "", "PQ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = one_video(c.v);
    EXPECT_EQ(hls_codecs(info, kept), c.codecs);
    EXPECT_EQ(hls_supplemental_codecs(info, kept), c.supplemental);
    EXPECT_EQ(hls_video_range(info, kept), c.range);
  }
  // Profile 7 copied as it is (neither kept nor stripped) has no codec string.
  Decision as_is = copied();
  as_is.video.hdr = "dolbyvision";
  EXPECT_EQ(hls_codecs(one_video(dv(7, 6)), as_is), "");
  // Even an 8.1 stream gets no supplemental text unless the plan keeps its Dolby Vision.
  EXPECT_EQ(hls_supplemental_codecs(one_video(dv(8, 1)), as_is), "");
}

TEST(BaseLayerHdr, Table) {
  struct Case {
    int64_t profile, compat;
    bool detailed;
    std::string want;
  };
  // The rows pair equal ids with and without a detailed probe: 8.4 turns from "hlg" to "hdr10"
  // without it, and 5.1 from "hdr10" to "dolbyvision". Profile 7 is "hdr10" whatever the id.
  const Case cases[] = {
      {7, 0, false, "hdr10"},      {8, 0, true, "hdr10"}, {8, 4, false, "hdr10"},
      {8, 4, true, "hlg"},         {8, 2, true, ""},      {8, 6, true, "hdr10"},
      {5, 0, true, "dolbyvision"}, {5, 1, true, "hdr10"}, {5, 1, false, "dolbyvision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.profile << "." << c.compat << (c.detailed ? " detailed" : ""));
    probe::VideoStream v{.hdr = "dolbyvision",
                         .dv_profile = c.profile,
                         .dv_compat = c.compat,
                         .detailed = c.detailed};
    EXPECT_EQ(base_layer_hdr(v), c.want);
  }
  // Other HDR kinds pass through unchanged.
  EXPECT_EQ(base_layer_hdr(probe::VideoStream{.hdr = "hlg"}), "hlg");
}

}  // namespace
}  // namespace vc::playback

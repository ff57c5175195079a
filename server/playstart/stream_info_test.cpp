/*
 * Checks stream_info with a made-up film and a base decision that copies video and audio, altered
 * where a case needs it. The first test compares the complete source and stream summaries for
 * different deliveries and subtitle choices. The second covers missing rates and tracks, and the
 * third the fields taken over from the decision and the request.
 */
#include "playstart/stream_info.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vc::playstart {
namespace {

// A 4K HDR file with two audio tracks (the second in German) and two
// subtitle tracks.
probe::MediaInfo film() {
  probe::MediaInfo info;
  // Differs from the video's 18 Mbit/s on purpose to the checks: source.bitrate must show 18 and
  // original_bps 20, so a mix-up of the two would fail.
  info.bit_rate = 20'000'000;
  info.video.push_back({.index = 0,
                        .codec = "hevc",
                        .width = 3840,
                        .height = 2160,
                        .hdr = "hdr10",
                        .bit_rate = 18'000'000});
  // The tracks differ in codec, channels and language, so picking the first one instead of the
  // decision's index 2 shows up in the comparison.
  info.audio.push_back({.index = 1, .codec = "truehd", .channels = 8, .language = "eng"});
  info.audio.push_back({.index = 2, .codec = "ac3", .channels = 6, .language = "ger"});
  return info;
}

// Sets no rate, mode or burned-in track. A test that gives no rate therefore expects the source's
// 18 Mbit/s in the stream as well.
playback::Decision decision_of(std::string protocol) {
  playback::Decision d;
  d.protocol = std::move(protocol);
  d.video = {.codec = "hevc", .copy = true, .width = 3840, .height = 2160, .hdr = "hdr10"};
  // Index 2 is the stream index of the film's German track, not its position in the list, which is
  // 1.
  d.audio = {.index = 2, .codec = "ac3", .copy = true, .channels = 6};
  // The ids are what a request's subtitle_id is matched against; "s4" has no language, for the
  // case where the codec stands alone.
  d.subtitles = {{.id = "s3", .language = "eng", .codec = "subrip"},
                 {.id = "s4", .language = "", .codec = "ass"}};
  return d;
}

TEST(StreamInfo, TheSourceAndWhatTheClientReceives) {
  struct Case {
    const char* name;
    std::string ext;
    playback::Decision decision;
    playback::Request request;
    activity::MediaInfo source;
    activity::MediaInfo stream;
  };
  // What the file holds, with the chosen German track.
  const activity::MediaInfo film_source{.container = "mkv",
                                        .video_codec = "hevc",
                                        .width = 3840,
                                        .height = 2160,
                                        .hdr = "hdr10",
                                        .bitrate = 18'000'000,
                                        .audio_codec = "ac3",
                                        .audio_channels = 6,
                                        .audio_language = "ger"};
  // Takes the summary by value, so each case edits its own copy and film_source stays as it is for
  // the others.
  auto with = [](activity::MediaInfo m, auto&& change) {
    change(m);
    return m;
  };

  playback::Decision direct = decision_of("file");
  playback::Decision remux = decision_of("hls");
  // Neither the film's overall rate (20 Mbit/s) nor its video rate (18 Mbit/s), so the expected
  // value can only come from the decision.
  remux.bitrate = 19'000'000;
  playback::Decision tone_mapped = decision_of("hls");
  tone_mapped.bitrate = 8'000'000;
  // The plan still says "hdr10" while tone_map is set, so the empty hdr expected below proves that
  // tone mapping overrides the plan's value.
  tone_mapped.video = {.codec = "h264",
                       .copy = false,
                       .width = 1920,
                       .height = 1080,
                       .hdr = "hdr10",
                       .tone_map = true};
  // The empty codec exercises the fallback to "aac", and 2 channels must replace the source's 6.
  tone_mapped.audio = {.index = 2, .codec = "", .copy = false, .channels = 2};
  playback::Decision no_size = decision_of("hls");
  // Replaces the whole video plan, hdr included. With a height of 0 the stream must keep 3840 x
  // 2160, and with 0 channels below it must keep 6.
  no_size.video = {.codec = "h264", .copy = false, .width = 0, .height = 0};
  no_size.audio = {.index = 2, .codec = "opus", .copy = false, .channels = 0};
  playback::Decision burned = decision_of("hls");
  // This track is missing from the decision's subtitle list, so "s5" can reach the result only
  // through burn_in.
  burned.burn_in =
      playback::SubtitleTrack{.id = "s5", .language = "fre", .codec = "hdmv_pgs_subtitle"};

  // The first case passes ".MKV" to check that the dot is dropped and the case lowered; the
  // expected container is "mkv".
  const Case cases[] = {
      {"direct play: the file as it is",
       ".MKV",
       direct,
       {},
       film_source,
       with(film_source,
            [](auto& m) {
              // The source summary leaves both decisions empty. The stream always names them, and
              // "copy" also stands for a file sent directly.
              m.video_decision = "copy";
              m.audio_decision = "copy";
            })},
      {"a remux keeps the tracks at the decision's rate",
       ".mkv",
       remux,
       {},
       film_source,
       with(film_source,
            [](auto& m) {
              m.container = "hls";
              m.bitrate = 19'000'000;
              m.video_decision = "copy";
              m.audio_decision = "copy";
            })},
      {"a tone-mapped conversion with audio made stereo AAC",
       ".mkv",
       tone_mapped,
       {},
       film_source,
       with(film_source,
            [](auto& m) {
              m.container = "hls";
              m.bitrate = 8'000'000;
              m.hdr = "";
              m.video_decision = "transcode";
              m.video_codec = "h264";
              m.width = 1920;
              m.height = 1080;
              m.audio_decision = "transcode";
              m.audio_codec = "aac";
              m.audio_channels = 2;
            })},
      {"a conversion without a size or channel count keeps the source's",
       ".mkv",
       no_size,
       {},
       film_source,
       with(film_source,
            [](auto& m) {
              m.container = "hls";
              m.hdr = "";  // the decision's: SDR
              m.video_decision = "transcode";
              m.video_codec = "h264";
              m.audio_decision = "transcode";
              m.audio_codec = "opus";
            })},
      {"a chosen text track",
       ".mkv",
       direct,
       {.subtitle_id = "s3"},
       with(film_source, [](auto& m) { m.subtitle = "ENG subrip"; }),
       with(film_source,
            [](auto& m) {
              m.subtitle = "ENG subrip";
              m.video_decision = "copy";
              m.audio_decision = "copy";
              // The mode is expected on the stream only, while the subtitle's text appears on both
              // sides, since the stream starts as a copy of the source.
              m.subtitle_mode = "text";
            })},
      {"a track without a language is its codec alone",
       ".mkv",
       direct,
       {.subtitle_id = "s4"},
       with(film_source, [](auto& m) { m.subtitle = "ass"; }),
       with(film_source,
            [](auto& m) {
              m.subtitle = "ass";
              m.video_decision = "copy";
              m.audio_decision = "copy";
              m.subtitle_mode = "text";
            })},
      {"a track the decision does not have is none",
       ".mkv",
       direct,
       {.subtitle_id = "s9"},
       film_source,
       with(film_source,
            [](auto& m) {
              // "s9" matches neither "s3" nor "s4", so no subtitle text or mode is expected on
              // either side.
              m.video_decision = "copy";
              m.audio_decision = "copy";
            })},
      {"a burned-in track wins over the chosen one",
       ".mkv",
       burned,
       {.subtitle_id = "s3"},
       with(film_source, [](auto& m) { m.subtitle = "FRE hdmv_pgs_subtitle"; }),
       with(film_source,
            [](auto& m) {
              m.container = "hls";
              // The request asks for "s3", an English text track, but the burned-in French one
              // must be named on both sides.
              m.subtitle = "FRE hdmv_pgs_subtitle";
              m.video_decision = "copy";
              m.audio_decision = "copy";
              m.subtitle_mode = "burn";
            })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const activity::Stream s = stream_info(film(), c.ext, c.decision, c.request);
    // Compared as the tracker stores them, so a failure shows the summaries.
    EXPECT_EQ(json::encode(s.source), json::encode(c.source));
    EXPECT_EQ(json::encode(s.stream), json::encode(c.stream));
  }
}

TEST(StreamInfo, TheSourceRatesAndTracksWhenTheProbeLacksThem) {
  probe::MediaInfo info;  // audio only, no overall rate
  info.audio.push_back({.index = 0, .codec = "flac", .channels = 2, .language = "jpn"});
  playback::Decision d;
  d.protocol = "file";
  // The plan names no codec, so the "flac" expected below must come from the probe's track with
  // index 0.
  d.audio = {.index = 0, .copy = true};
  const activity::Stream s = stream_info(info, ".flac", d, {});
  EXPECT_EQ(s.source.container, "flac");
  EXPECT_EQ(s.source.video_codec, "");
  EXPECT_EQ(s.source.audio_codec, "flac");
  // With no overall rate and no video stream to supply one, the rate stays 0.
  EXPECT_EQ(s.original_bps, 0);

  // The video's own rate stands in for a missing overall rate.
  probe::MediaInfo video = film();
  video.bit_rate = 0;
  EXPECT_EQ(stream_info(video, ".mkv", decision_of("file"), {}).original_bps, 18'000'000);
  EXPECT_EQ(stream_info(film(), ".mkv", decision_of("file"), {}).original_bps, 20'000'000);
  // An audio index the file does not have leaves the audio unknown.
  playback::Decision missing = decision_of("file");
  // The film's audio indexes are 1 and 2, so 7 matches nothing. The first track must not be used
  // in its place, or the codec would read "truehd".
  missing.audio.index = 7;
  const activity::Stream m = stream_info(film(), ".mkv", missing, {});
  EXPECT_EQ(m.source.audio_codec, "");
  EXPECT_EQ(m.source.audio_channels, 0);
}

TEST(StreamInfo, ModeChoiceAndRecoveryFromTheDecisionAndRequest) {
  // One decision serves all the cases below, so only the request can make the quality and the
  // recovery flag differ.
  playback::Decision d = decision_of("hls");
  d.mode = playback::Mode::Transcode;
  d.reasons = {"video codec not supported"};
  d.session_id = "0123456789abcdef";
  d.auto_choice = playback::AutoChoice{.step = "720", .reason = "remote upload capacity"};
  d.adaptive = playback::AdaptiveStream{
      .renditions = {{.session_id = "a", .width = 1280, .height = 720, .bitrate = 3'000'000}}};

  struct Case {
    const char* name;
    playback::Request request;
    bool recovery;
  };
  // Recovery needs both the flag and the quality "auto"; each of the last two cases lacks one of
  // them.
  const Case cases[] = {
      {"automatic quality with recovery", {.quality = "auto", .auto_recovery = true}, true},
      {"recovery asked at a fixed quality", {.quality = "720", .auto_recovery = true}, false},
      {"automatic quality without recovery", {.quality = "auto"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const activity::Stream s = stream_info(film(), ".mkv", d, c.request);
    EXPECT_EQ(s.mode, "transcode");
    EXPECT_EQ(s.reasons, d.reasons);
    EXPECT_EQ(s.quality, c.request.quality);
    EXPECT_EQ(s.step, "720");
    EXPECT_EQ(s.step_reason, "remote upload capacity");
    EXPECT_EQ(s.session_id, "0123456789abcdef");
    // Compared with the encoding of the same value, so this checks that the family is passed on,
    // not how its JSON looks.
    EXPECT_EQ(s.adaptive, json::encode(*d.adaptive));
    EXPECT_EQ(s.auto_recovery, c.recovery);
    EXPECT_EQ(s.encoder, "");  // the caller's
  }

  // Without a choice or a family those stay empty; no reasons is an empty list.
  const activity::Stream plain = stream_info(film(), ".mkv", decision_of("file"), {});
  // decision_of sets no mode, so this relies on a decision's default mode being the direct one.
  EXPECT_EQ(plain.mode, "direct");
  EXPECT_TRUE(plain.reasons.empty());
  EXPECT_EQ(plain.step, "");
  EXPECT_EQ(plain.adaptive, "");
}

}  // namespace
}  // namespace vc::playstart

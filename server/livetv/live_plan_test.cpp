/*
 * Pins down the choice of a live plan, its change by sound effects, and the limits and JSON form
 * of a profile. Two fully described sources and a browser profile serve as base values, and the
 * table rows change a few fields of a copy, so a row shows the effect of just those fields. The
 * effects test takes its plans from choose_live_plan and passes them on to with_effects, so it
 * depends on the choice rules too. Each table loop names its row with SCOPED_TRACE, which puts the
 * name into a failure message.
 */
#include "livetv/live_plan.h"

#include <gtest/gtest.h>

namespace vc::livetv {
namespace {

// Everything the choice needs is known, so a row gets past the unknown-source check unless it
// removes something. Its rate needs 7,500,000 bit/s with headroom, which fits the 1080 step.
SourceInfo mpeg2_1080i() {
  SourceInfo s;
  s.video_codec = "mpeg2video";
  s.audio_codec = "ac3";
  s.width = 1920;
  s.height = 1080;
  s.bitrate = 6'000'000;
  s.audio_channels = 6;
  s.audio_layout = "5.1(side)";
  s.audio_present = true;
  s.interlaced = true;
  s.scan_known = true;
  return s;
}

// Built on the MPEG-2 source to inherit the flags for known scan and present sound. With browser()
// it passes every check and is copied.
SourceInfo h264_720p() {
  SourceInfo s = mpeg2_1080i();
  s.video_codec = "h264";
  s.audio_codec = "aac";
  s.width = 1280;
  s.height = 720;
  s.bitrate = 2'000'000;
  s.audio_channels = 2;
  s.audio_layout = "stereo";
  s.interlaced = false;
  return s;
}

LiveProfile browser() {
  LiveProfile p;
  // fMP4 is listed first on purpose for these tests: the plans still come out as MPEG-TS, so the
  // order of the list does not count.
  p.segment_formats = {"fmp4", "mpegts"};
  p.video_codecs = {"h264", "hevc"};
  p.audio_codecs = {"aac", "mp3"};
  return p;
}

struct PlanRow {
  const char* name;
  std::optional<LiveProfile> profile;
  const char* quality;
  SourceInfo source;
  // From here on the fields are the expected plan. copy_audio is set only for "video", so it is
  // false for "original" even though the sound is passed through there; channels is 0 where no
  // converted count was set.
  const char* mode;
  const char* reason;
  const char* format;
  bool copy_audio;
  int64_t channels;
};

TEST(LivePlan, ChoosesByTheRulesInOrder) {
  // Both helpers take their value by copy, so a row's change does not leak into the next.
  auto with = [](LiveProfile p, auto change) {
    change(p);
    return p;
  };
  auto src = [](SourceInfo s, auto change) {
    change(s);
    return s;
  };
  LiveProfile fmp4_only = with(browser(), [](LiveProfile& p) { p.segment_formats = {"fmp4"}; });
  // Takes the MPEG-2 source as it is: it shows interlaced pictures, decodes both codecs and sets
  // no limits. The rows built on it therefore fail only on what they change or on the quality
  // step.
  LiveProfile tv = with(browser(), [](LiveProfile& p) {
    p.video_codecs = {"h264", "mpeg2video"};
    p.audio_codecs = {"aac", "ac3", "mp2"};
    p.interlaced = true;
  });
  // The rate rows work with a quarter of headroom: 7,000,000 needs 8,750,000 and is over the 1080
  // step, 6,400,000 needs 8,000,000 and fits, and 4,100,000 needs 5,125,000, which is over the
  // profile's 5,000,000.
  const PlanRow rows[] = {
      {"no profile", std::nullopt, "1080", mpeg2_1080i(), "video", "legacy_client", "mpegts", false,
       0},
      {"no sound", browser(), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.audio_present = false; }), "video", "source_unknown",
       "mpegts", false, 0},
      {"unknown HDR", browser(), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.hdr_type = "unknown"; }), "video", "source_unknown",
       "mpegts", false, 0},
      {"HDR not shown", browser(), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.hdr_type = "hdr10"; }), "video", "hdr_unsupported",
       "mpegts", true, 0},
      {"HDR shown", with(browser(), [](LiveProfile& p) { p.hdr_types = {"hdr10"}; }), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.hdr_type = "hdr10"; }), "original",
       "compatible_source", "mpegts", false, 0},
      {"interlaced for a browser", browser(), "1080", mpeg2_1080i(), "video",
       "deinterlace_required", "mpegts", false, 2},
      {"taller than the profile", with(tv, [](LiveProfile& p) { p.max_height = 720; }), "1080",
       mpeg2_1080i(), "video", "resolution_limit", "mpegts", true, 0},
      {"taller than the step", tv, "720", mpeg2_1080i(), "video", "resolution_limit", "mpegts",
       true, 0},
      {"7 Mbit/s at 1080 converts", tv, "1080",
       src(mpeg2_1080i(), [](SourceInfo& s) { s.bitrate = 7'000'000; }), "video", "bitrate_limit",
       "mpegts", true, 0},
      {"6.4 Mbit/s at 1080 copies", tv, "1080",
       src(mpeg2_1080i(), [](SourceInfo& s) { s.bitrate = 6'400'000; }), "original",
       "compatible_source", "mpegts", false, 0},
      {"the profile's rate lowers the cap",
       with(tv, [](LiveProfile& p) { p.max_bitrate = 5'000'000; }), "1080",
       src(mpeg2_1080i(), [](SourceInfo& s) { s.bitrate = 4'100'000; }), "video", "bitrate_limit",
       "mpegts", true, 0},
      {"MPEG-2 not decoded", with(tv, [](LiveProfile& p) { p.video_codecs = {"h264"}; }), "1080",
       mpeg2_1080i(), "video", "video_unsupported", "mpegts", true, 0},
      {"MPEG-2 cannot go into fMP4", with(tv, [](LiveProfile& p) { p.segment_formats = {"fmp4"}; }),
       "1080", mpeg2_1080i(), "video", "segment_format_unsupported", "fmp4", true, 0},
      {"fMP4 only: remux", fmp4_only, "1080", h264_720p(), "remux", "compatible_source", "fmp4",
       false, 0},
      {"both formats: MPEG-TS", browser(), "1080", h264_720p(), "original", "compatible_source",
       "mpegts", false, 0},
      {"MP2 sound in fMP4", with(fmp4_only, [](LiveProfile& p) { p.audio_codecs = {"mp2"}; }),
       "1080", src(h264_720p(), [](SourceInfo& s) { s.audio_codec = "mp2"; }), "audio",
       "audio_unsupported", "fmp4", false, 2},
      {"MP2 sound in MPEG-TS", with(browser(), [](LiveProfile& p) { p.audio_codecs = {"mp2"}; }),
       "1080", src(h264_720p(), [](SourceInfo& s) { s.audio_codec = "mp2"; }), "original",
       "compatible_source", "mpegts", false, 0},
      {"5.1 to a stereo player", with(tv, [](LiveProfile& p) { p.max_audio_channels = 2; }), "1080",
       mpeg2_1080i(), "audio", "audio_unsupported", "mpegts", false, 2},
      {"5.1 to a surround player without AC-3",
       with(tv,
            [](LiveProfile& p) {
              // A limit of 8 lets surround through, but AC-3 is not in the list, so the sound is
              // converted and keeps its six channels.
              p.max_audio_channels = 8;
              p.audio_codecs = {"aac"};
            }),
       "1080", mpeg2_1080i(), "audio", "audio_unsupported", "mpegts", false, 6},
      {"unknown quality takes the first row", tv, "4k", mpeg2_1080i(), "video", "resolution_limit",
       "mpegts", true, 0},
      // A deep SDR picture: copied to a player that decodes its codec that
      // deep, else converted (to 8-bit H.264, without tone mapping).
      {"10-bit SDR HEVC to a player without 10-bit HEVC", browser(), "1080",
       src(h264_720p(),
           [](SourceInfo& s) {
             // browser() lists hevc, so the codec check passes and it is the depth that stops the
             // copy.
             s.video_codec = "hevc";
             s.bit_depth = 10;
           }),
       "video", "video_unsupported", "mpegts", true, 0},
      {"10-bit SDR HEVC to a player of HEVC Main 10",
       with(browser(), [](LiveProfile& p) { p.ten_bit_video_codecs = {"hevc"}; }), "1080",
       src(h264_720p(),
           [](SourceInfo& s) {
             // The same source as in the row before; only the ten-bit list differs, and now it is
             // copied.
             s.video_codec = "hevc";
             s.bit_depth = 10;
           }),
       "original", "compatible_source", "mpegts", false, 0},
      {"10-bit SDR H.264 to a player of 10-bit HEVC only",
       with(browser(), [](LiveProfile& p) { p.ten_bit_video_codecs = {"hevc"}; }), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.bit_depth = 10; }), "video", "video_unsupported",
       "mpegts", true, 0},
      {"12-bit SDR HEVC to a player of HEVC Main 10",
       with(browser(), [](LiveProfile& p) { p.ten_bit_video_codecs = {"hevc"}; }), "1080",
       src(h264_720p(),
           [](SourceInfo& s) {
             // Listing a codec there speaks for 10 bits only, so 12 is refused although hevc is
             // listed.
             s.video_codec = "hevc";
             s.bit_depth = 12;
           }),
       "video", "video_unsupported", "mpegts", true, 0},
      {"10-bit HDR10 to a display that shows it",
       with(browser(), [](LiveProfile& p) { p.hdr_types = {"hdr10"}; }), "1080",
       src(h264_720p(),
           [](SourceInfo& s) {
             // An HDR type skips the depth check: the display's list decides alone, and no ten-bit
             // codec has to be listed.
             s.hdr_type = "hdr10";
             s.bit_depth = 10;
           }),
       "original", "compatible_source", "mpegts", false, 0},
      {"8-bit H.264 needs no depth listed", browser(), "1080",
       src(h264_720p(), [](SourceInfo& s) { s.bit_depth = 8; }), "original", "compatible_source",
       "mpegts", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    LivePlan p = choose_live_plan(r.profile, r.quality, r.source);
    EXPECT_EQ(p.mode, r.mode);
    EXPECT_EQ(p.reason, r.reason);
    EXPECT_EQ(p.segment_format, r.format);
    EXPECT_EQ(p.copy_audio, r.copy_audio);
    EXPECT_EQ(p.audio_channels, r.channels);
  }
}

TEST(LivePlan, CarriesTheSourceFactsOnlyWhereTheyMatter) {
  // Only the HDR type is set, so the legacy plan below returns at the first check and must already
  // carry it.
  SourceInfo hdr = h264_720p();
  hdr.hdr_type = "hdr10";
  // A legacy client still gets the HDR type, so the conversion tone-maps.
  EXPECT_EQ(choose_live_plan(std::nullopt, "1080", hdr).hdr_type, "hdr10");

  LiveProfile fmp4 = browser();
  fmp4.segment_formats = {"fmp4"};
  LivePlan remux = choose_live_plan(fmp4, "1080", h264_720p());
  // Only a copy into fMP4 names the source's sound codec; the MPEG-TS copy further down leaves it
  // empty.
  EXPECT_EQ(remux.source_audio, "aac");
  // The fresh plan of rule 13 drops what the video rules gathered.
  LivePlan original = choose_live_plan(browser(), "1080", hdr);
  EXPECT_EQ(original.mode, "video");  // hdr10 not shown
  SourceInfo captioned = h264_720p();
  captioned.captions = true;
  LiveProfile no_h264 = browser();
  // With H.264 not decoded the picture has to be converted, which keeps the fields gathered on the
  // way.
  no_h264.video_codecs = {"hevc"};
  LivePlan video = choose_live_plan(no_h264, "1080", captioned);
  // Set because the source has captions and is not interlaced.
  EXPECT_TRUE(video.frame_deinterlace);
  EXPECT_EQ(video.source_audio, "aac");
  LivePlan copied = choose_live_plan(browser(), "1080", captioned);
  EXPECT_EQ(copied.mode, "original");
  // The source is the same as for the video plan, but the picture is copied, so the new plan
  // carries neither this flag nor the sound codec.
  EXPECT_FALSE(copied.frame_deinterlace);
  EXPECT_TRUE(copied.source_audio.empty());
}

TEST(LivePlan, SoundEffects) {
  LiveProfile surround = browser();
  // Exactly the source's six channels: enough to copy the AC-3 sound, and enough for surround once
  // it is converted.
  surround.max_audio_channels = 6;
  surround.audio_codecs = {"ac3", "aac"};
  surround.video_codecs = {"mpeg2video"};
  surround.interlaced = true;
  SourceInfo src = mpeg2_1080i();
  // The second value is the loudness, the one the row without a compressor expects to be cleared.
  const playback::AudioEffects both{"high", "medium"};
  struct Row {
    const char* name;
    LivePlan plan;
    hwdevice::AudioFilters gaps;
    const char* mode;
    const char* reason;
    bool copy_audio;
    int64_t channels;
    playback::AudioEffects kept;
  };
  LivePlan original = choose_live_plan(surround, "1080", src);
  ASSERT_EQ(original.mode, "original");
  // Changed by hand, since MPEG-2 pictures would never be chosen for fMP4. with_effects goes by
  // the mode and does not look at the picture's codec.
  LivePlan remux = original;
  remux.mode = "remux";
  remux.segment_format = "fmp4";
  // The 720 step is lower than the source's 1080 lines, so the picture is converted while the AC-3
  // sound is still copied.
  LivePlan video = choose_live_plan(surround, "720", src);
  ASSERT_TRUE(video.copy_audio);
  // Where effects survive, six channels come from the lower of the source's count and 6. Without a
  // limiter the plan must come back as it went in, with its old reason and its copied sound.
  const Row rows[] = {
      {"no limiter drops both",
       original,
       {.no_limiter = true},
       "original",
       "compatible_source",
       false,
       0,
       {}},
      {"no compressor drops loudness",
       original,
       {.no_compressor = true},
       "audio",
       "sound_settings",
       false,
       6,
       {"high", ""}},
      {"no dialogue filter drops nothing",
       remux,
       {.no_dialogue_enhance = true},
       "audio",
       "sound_settings",
       false,
       6,
       both},
      {"copied sound in video mode is converted",
       video,
       {},
       "video",
       "resolution_limit",
       false,
       6,
       both},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // with_effects is const and returns a new plan, so several rows can start from the same one.
    LivePlan p = r.plan.with_effects(both, r.gaps, surround, src);
    EXPECT_EQ(p.mode, r.mode);
    EXPECT_EQ(p.reason, r.reason);
    EXPECT_EQ(p.copy_audio, r.copy_audio);
    EXPECT_EQ(p.audio_channels, r.channels);
    EXPECT_EQ(p.effects, r.kept);
    // When all effects are dropped these fields are not filled in, so there is nothing to compare.
    if (!r.kept.empty()) {
      EXPECT_EQ(p.audio_layout, "5.1(side)");
      EXPECT_EQ(p.source_channels, 6);
      EXPECT_EQ(p.filters, r.gaps);
      // Asked for stereo although the plan has six channels: the count is the caller's to give for
      // each output.
      EXPECT_TRUE(p.effects_filter(2).ends_with(","));
    }
  }
  // Without a profile the converted sound is stereo.
  EXPECT_EQ(original.with_effects(both, {}, std::nullopt, src).audio_channels, 2);
  // The calls above left the original without effects, and an empty chain gets no comma.
  EXPECT_EQ(original.effects_filter(2), "");
}

TEST(LivePlan, ValidatesProfiles) {
  EXPECT_TRUE(validate_live_profile(std::nullopt));
  EXPECT_TRUE(validate_live_profile(browser()));
  // Every limit it sets is at its highest allowed value, so a bound made stricter by one would
  // fail here.
  LiveProfile edge = browser();
  // Repeats are allowed but counted: two names, four entries.
  edge.segment_formats = {"fmp4", "fmp4", "mpegts", "mpegts"};
  edge.video_codecs = std::vector<std::string>(16, std::string(32, 'v'));
  edge.hdr_types = std::vector<std::string>(8, "hlg");
  edge.max_height = 4320;
  edge.max_bitrate = 1'000'000'000'000;
  edge.max_audio_channels = 32;
  EXPECT_TRUE(validate_live_profile(edge));
  struct Row {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*change)(LiveProfile&);
  };
  // Most rows go one past a limit: a fifth format, a 17th codec, a 33rd byte, a height of 4321.
  // The others are an empty list, an empty name, an unknown format and a negative height.
  const Row bad[] = {
      {"no formats", [](LiveProfile& p) { p.segment_formats.clear(); }},
      {"five formats", [](LiveProfile& p) { p.segment_formats.assign(5, "fmp4"); }},
      {"unknown format", [](LiveProfile& p) { p.segment_formats = {"webm"}; }},
      {"17 codecs", [](LiveProfile& p) { p.audio_codecs.assign(17, "aac"); }},
      {"9 HDR types", [](LiveProfile& p) { p.hdr_types.assign(9, "hlg"); }},
      {"empty codec", [](LiveProfile& p) { p.video_codecs = {""}; }},
      {"33-byte codec", [](LiveProfile& p) { p.audio_codecs = {std::string(33, 'a')}; }},
      {"17 10-bit codecs", [](LiveProfile& p) { p.ten_bit_video_codecs.assign(17, "hevc"); }},
      {"empty 10-bit codec", [](LiveProfile& p) { p.ten_bit_video_codecs = {""}; }},
      {"height 4321", [](LiveProfile& p) { p.max_height = 4321; }},
      {"height -1", [](LiveProfile& p) { p.max_height = -1; }},
      {"rate over 10^12", [](LiveProfile& p) { p.max_bitrate = 1'000'000'000'001; }},
      {"33 channels", [](LiveProfile& p) { p.max_audio_channels = 33; }},
  };
  for (const auto& r : bad) {
    SCOPED_TRACE(r.name);
    // Each row starts from a valid profile again, so the error can only come from its own change.
    LiveProfile p = browser();
    r.change(p);
    auto st = validate_live_profile(p);
    // Stops here if the profile is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kErrDeviceProfile));
  }
}

TEST(LivePlan, ProfileJson) {
  // The unknown key is ignored, and the fields left out keep their defaults: an empty ten-bit list
  // and limits of 0.
  auto p = json::decode<LiveProfile>(
      R"({"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"],)"
      R"("hdrTypes":[],"maxHeight":720,"interlaced":false,"unknown":1})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->max_height, 720);
  // Encoding drops empty values only for the fields with kOmitEmpty, so the empty hdrTypes and the
  // false interlaced are still written. The comparison is on the exact text, so the order of the
  // keys counts as well.
  EXPECT_EQ(json::encode(*p),
            R"({"segmentFormats":["mpegts"],"videoCodecs":["h264"],"audioCodecs":["aac"],)"
            R"("hdrTypes":[],"maxHeight":720,"interlaced":false})");
}

}  // namespace
}  // namespace vc::livetv

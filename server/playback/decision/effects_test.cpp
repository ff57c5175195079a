/*
 * Pins the exact filter strings of effects_filter for many mixes of strength, layout, channel
 * count and available filters, then checks the cases that switch effects off and the small
 * formatting helpers. Strings are compared whole, so a change in the order, rounding or channel
 * numbering of any step shows up here. Nothing runs FFmpeg; only the text is tested.
 */
#include "playback/decision/effects.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

// Starts with a comma because it is appended to each expected chain, which lets the table leave
// out the limiter that closes them all.
constexpr std::string_view kLim = ",alimiter=limit=-1dB:level=false";

TEST(EffectsFilter, GoldenChains) {
  // Default values stand for a server that has every filter; the flags mark the ones that are
  // absent.
  const hwdevice::AudioFilters all;
  const hwdevice::AudioFilters no_enhance{.no_dialogue_enhance = true};
  struct Case {
    std::string dialogue, loudness, layout;
    int64_t source, output;
    hwdevice::AudioFilters filters;
    std::string chain;
    bool note = false;
  };
  // Shared by several rows, since a source with an unknown layout, one without a centre, or one
  // whose layout and count disagree is first turned into stereo and then treated alike.
  const std::string stereo_enhance =
      "dialoguenhance=original=1:enhance=2:voice=8,pan=stereo|c0=0.4*c0+0.6*c2|c1=0.4*c1+0.6*c2";
  // Besides the plain downmixes, the rows cover the edges: 0 channels for an unknown source or
  // output, 8 requested from a source of 6, "5.1" claimed for 8 channels, a written channel list
  // in place of a name, and 3 sent from 5.0, where the gains use the source layout before the
  // reduction to "3c".
  const Case cases[] = {
      {"medium", "", "5.1", 6, 2, all,
       "pan=stereo|c0=0.25*c0+0.55*c2+0.2*c4|c1=0.25*c1+0.55*c2+0.2*c5"},
      {"high", "", "7.1", 8, 2, all,
       "pan=stereo|c0=0.2*c0+0.65*c2+0.075*c4+0.075*c6|c1=0.2*c1+0.65*c2+0.075*c5+0.075*c7"},
      {"medium", "", "6.1", 7, 2, all,
       "pan=stereo|c0=0.25*c0+0.55*c2+0.1*c5+0.1*c4|c1=0.25*c1+0.55*c2+0.1*c6+0.1*c4"},
      {"medium", "", "3.0", 3, 2, all, "pan=stereo|c0=0.45*c0+0.55*c2|c1=0.45*c1+0.55*c2"},
      {"medium", "", "5.1", 6, 6, all,
       "pan=5.1|c0=0.79*c0|c1=0.79*c1|c2=1.26*c2|c3=0.79*c3|c4=0.79*c4|c5=0.79*c5"},
      {"medium", "", "7.1", 8, 6, all,
       "pan=7.1|c0=0.79*c0|c1=0.79*c1|c2=1.26*c2|c3=0.79*c3|c4=0.79*c4|c5=0.79*c5|c6=0.79*c6|"
       "c7=0.79*c7,aformat=channel_layouts=5.1"},
      {"high", "", "5.1", 6, 1, all,
       "pan=stereo|c0=0.2*c0+0.65*c2+0.15*c4|c1=0.2*c1+0.65*c2+0.15*c5,pan=mono|c0=0.5*c0+0.5*c1"},
      {"medium", "", "stereo", 2, 2, all, stereo_enhance},
      {"high", "", "stereo", 2, 2, all,
       "dialoguenhance=original=1:enhance=3:voice=8,pan=stereo|c0=0.35*c0+0.65*c2|c1=0.35*c1+0.65*"
       "c2"},
      {"medium", "", "stereo", 2, 1, all,
       "dialoguenhance=original=1:enhance=2:voice=8,pan=mono|c0=0.2*c0+0.2*c1+0.6*c2"},
      {"medium", "", "stereo", 2, 2, no_enhance,
       "pan=stereo|c0=0.7*c0+0.3*c1|c1=0.3*c0+0.7*c1,highpass=f=100,equalizer=f=2500:t=o:w=2:g=6",
       true},
      {"high", "", "stereo", 2, 1, no_enhance,
       "pan=stereo|c0=0.6*c0+0.4*c1|c1=0.4*c0+0.6*c1,highpass=f=100,equalizer=f=2500:t=o:w=2:g=6,"
       "pan=mono|c0=0.5*c0+0.5*c1",
       true},
      {"medium", "", "quad", 4, 2, all, "aformat=channel_layouts=stereo," + stereo_enhance},
      {"medium", "", "mono", 1, 0, all, "highpass=f=100,equalizer=f=2500:t=o:w=2:g=6"},
      {"medium", "", "", 0, 0, all, "aformat=channel_layouts=stereo," + stereo_enhance},
      {"", "medium", "stereo", 2, 2, all,
       "acompressor=threshold=-28dB:ratio=4:attack=5:release=250:makeup=8dB:link=maximum"},
      {"", "high", "5.1", 6, 2, all,
       "aformat=channel_layouts=stereo,acompressor=threshold=-32dB:ratio=6:attack=5:release=250:"
       "makeup=10dB:link=maximum"},
      {"medium", "high", "5.1(side)", 6, 2, all,
       "pan=stereo|c0=0.25*c0+0.55*c2+0.2*c4|c1=0.25*c1+0.55*c2+0.2*c5,acompressor=threshold=-32dB:"
       "ratio=6:attack=5:release=250:makeup=10dB:link=maximum"},
      {"high", "", "5.1", 6, 8, all,
       "pan=5.1|c0=0.63*c0|c1=0.63*c1|c2=1.41*c2|c3=0.63*c3|c4=0.63*c4|c5=0.63*c5"},
      {"medium", "", "quad", 4, 4, all, "highpass=f=100,equalizer=f=2500:t=o:w=2:g=6"},
      {"medium", "", "FL+FR+FC+LFE+BL+BR", 6, 2, all,
       "pan=stereo|c0=0.25*c0+0.55*c2+0.2*c4|c1=0.25*c1+0.55*c2+0.2*c5"},
      {"medium", "", "5.1", 8, 2, all, "aformat=channel_layouts=stereo," + stereo_enhance},
      {"medium", "", "5.0", 5, 3, all,
       "pan=5.0|c0=0.79*c0|c1=0.79*c1|c2=1.26*c2|c3=0.79*c3|c4=0.79*c4,aformat=channel_layouts=3c"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its inputs, as all rows share the same assertions.
    SCOPED_TRACE(c.dialogue + "/" + c.loudness + " " + c.layout + " " + std::to_string(c.source) +
                 "→" + std::to_string(c.output));
    auto got = effects_filter({.dialogue = c.dialogue, .loudness = c.loudness}, c.layout, c.source,
                              c.output, c.filters);
    EXPECT_EQ(got.filter, c.chain + std::string(kLim));
    // The note belongs only to stereo boosts made without dialoguenhance; the other rows must
    // leave the notes empty, so that no stray reason reaches a decision.
    if (c.note)
      EXPECT_EQ(got.notes,
                std::vector<std::string>{
                    "dialogue boosted without dialoguenhance, which the server's ffmpeg lacks"});
    else
      EXPECT_TRUE(got.notes.empty());
  }
}

// A missing compressor removes the only effect asked for, a missing limiter removes both, and a
// request without effects gives nothing even though 6 channels would become 2.
TEST(EffectsFilter, MissingFiltersSwitchEffectsOff) {
  EXPECT_EQ(effects_filter({.loudness = "medium"}, "stereo", 2, 2, {.no_compressor = true}).filter,
            "");
  EXPECT_EQ(
      effects_filter({.dialogue = "high", .loudness = "high"}, "5.1", 6, 2, {.no_limiter = true})
          .filter,
      "");
  EXPECT_EQ(effects_filter({}, "5.1", 6, 2, {}).filter, "");
}

TEST(EffectsFilter, PanWeightsAndLayouts) {
  // Covers rounding as well as shortest form: 0.0755 becomes 75.5 thousandths and rounds up to
  // 0.076, while 0.0004 is 0.4 thousandths and is written as "0" with no decimal point.
  const std::pair<double, std::string_view> weights[] = {
      {0.25, "0.25"},     {0.1, "0.1"},      {0.075, "0.075"},
      {1.26, "1.26"},     {0.0755, "0.076"}, {0.30000000000000004, "0.3"},
      {1.0 / 3, "0.333"}, {0.0004, "0"},
  };
  for (const auto& [w, text] : weights) {
    SCOPED_TRACE(w);
    EXPECT_EQ(pan_weight(w), text);
  }
  // Counts without a usual layout must get the "<n>c" form, here 3, 4, 5 and 7.
  const std::pair<int64_t, std::string_view> layouts[] = {{1, "mono"}, {2, "stereo"}, {3, "3c"},
                                                          {4, "4c"},   {5, "5c"},     {6, "5.1"},
                                                          {7, "7c"},   {8, "7.1"}};
  for (const auto& [n, name] : layouts) EXPECT_EQ(target_layout(n), name);
}

}  // namespace
}  // namespace vc::playback

/*
 * Pins down how a source track and a client profile become an audio plan, and how that plan
 * becomes ffmpeg arguments and a frame grid. The first test runs a table of sources through
 * audio_target and checks the plan and the sentence audio_reason gives for it. The others build
 * plans by hand, so the encoder arguments and the grid are tested apart from the choice of target.
 * Expected strings are compared whole, so argument order matters too.
 */
#include "playback/decision/audio_target.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

// Every track gets index 1, which the table test later expects back in plan.index. The defaults
// stand for a 48 kHz source with no known bitrate and no profile name.
probe::AudioStream track(std::string codec, int64_t channels, int64_t rate = 48000,
                         int64_t bit_rate = 0, std::string profile = "") {
  return probe::AudioStream{.index = 1,
                            .codec = std::move(codec),
                            .profile = std::move(profile),
                            .channels = channels,
                            .sample_rate = rate,
                            .bit_rate = bit_rate};
}

TEST(AudioTarget, Table) {
  struct Case {
    std::string name;
    probe::AudioStream stream;
    bool video_copied;
    Flac flac;
    std::vector<std::string> codecs;
    int64_t max_bitrate, max_audio, max_pcm;
    std::string codec;
    int64_t channels, bitrate;
    std::string reason;
  };
  const std::vector<std::string> all = {"aac", "flac", "eac3", "ac3"};
  // Carries its own bitrate, which is what FLAC at the full 8 channels is expected to report. Once
  // the channels are cut to 6, the expected figure is worked out from the format instead.
  const auto truehd = track("truehd", 8, 48000, 5'000'000);
  // Rows differ in one or two inputs so that a failure points at one rule. The computed FLAC
  // bitrates come to 14.4 bits per sample: 48000 x 6 x 14.4 = 4,147,200 and 96000 x 2 x 14.4 =
  // 2,764,800. An empty reason goes with each AAC result. The two DTS rows with a total limit show
  // that 3,000,000 falls back to stereo AAC while 4,000,000 leaves room for 640,000 of EAC3.
  const Case cases[] = {
      {"truehd 7.1 to flac", truehd, true, Flac::Allowed, all, 0, 0, 0, "flac", 8, 5'000'000,
       "audio converted to FLAC 7.1, which keeps it lossless"},
      {"pcm cap 6", truehd, true, Flac::Allowed, all, 0, 0, 6, "flac", 6, 4'147'200,
       "audio converted to FLAC 5.1, which keeps it lossless"},
      {"pcm cap 2: surround", truehd, true, Flac::Allowed, all, 0, 0, 2, "eac3", 6, 640000,
       "audio converted to EAC3 5.1, which keeps it surround"},
      {"pcm cap 2, max 2: aac", truehd, true, Flac::Allowed, all, 0, 2, 2, "aac", 2, 192000, ""},
      {"encoded video: no flac", truehd, false, Flac::Allowed, all, 0, 0, 0, "eac3", 6, 640000,
       "audio converted to EAC3 5.1, which keeps it surround"},
      {"download: no flac", truehd, true, Flac::RuledOut, all, 0, 0, 0, "eac3", 6, 640000,
       "audio converted to EAC3 5.1, which keeps it surround"},
      {"dts 5.1 not roomy",
       track("dts", 6),
       true,
       Flac::Allowed,
       {"eac3", "ac3"},
       3'000'000,
       0,
       0,
       "aac",
       2,
       192000,
       ""},
      {"dts 5.1 roomy",
       track("dts", 6),
       true,
       Flac::Allowed,
       {"eac3", "ac3"},
       4'000'000,
       0,
       0,
       "eac3",
       6,
       640000,
       "audio converted to EAC3 5.1, which keeps it surround"},
      {"only ac3",
       track("dts", 6),
       true,
       Flac::Allowed,
       {"ac3"},
       0,
       0,
       0,
       "ac3",
       6,
       640000,
       "audio converted to AC3 5.1, which keeps it surround"},
      {"max 2 channels",
       track("dts", 6),
       true,
       Flac::Allowed,
       {"ac3"},
       0,
       2,
       0,
       "aac",
       2,
       192000,
       ""},
      {"6-channel aac",
       track("dts", 6),
       true,
       Flac::Allowed,
       {"aac"},
       0,
       0,
       0,
       "aac",
       6,
       384000,
       ""},
      {"no channels is stereo",
       track("mp2", 0),
       true,
       Flac::Allowed,
       {"aac"},
       0,
       0,
       0,
       "aac",
       2,
       192000,
       ""},
      {"dts-hd ma is lossless",
       track("dts", 6, 48000, 0, "DTS-HD MA + DTS:X"),
       true,
       Flac::Allowed,
       {"flac"},
       0,
       0,
       0,
       "flac",
       6,
       4'147'200,
       "audio converted to FLAC 5.1, which keeps it lossless"},
      {"stereo pcm to flac",
       track("pcm_s24le", 2, 96000),
       true,
       Flac::Allowed,
       {"flac"},
       0,
       0,
       0,
       "flac",
       2,
       2'764'800,
       "audio converted to FLAC stereo, which keeps it lossless"},
      {"flac 3ch capped at 2: not flac",
       track("flac", 3),
       true,
       Flac::Allowed,
       {"flac", "aac"},
       0,
       0,
       2,
       "aac",
       2,
       192000,
       ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure below, since all rows share the same expectations.
    SCOPED_TRACE(c.name);
    Profile p;
    p.audio_codecs = c.codecs;
    p.max_bitrate = c.max_bitrate;
    p.max_audio_channels = c.max_audio;
    p.max_pcm_channels = c.max_pcm;
    AudioPlan plan = audio_target(c.video_copied, c.flac, c.stream, p);
    EXPECT_EQ(plan.codec, c.codec);
    EXPECT_EQ(plan.channels, c.channels);
    EXPECT_EQ(plan.bitrate, c.bitrate);
    EXPECT_FALSE(plan.copy);
    EXPECT_EQ(plan.index, 1);
    EXPECT_EQ(plan.source_rate, c.stream.sample_rate);
    EXPECT_EQ(audio_reason(plan), c.reason);
  }
  // Counts without a familiar layout name are spelled out as a number, zero included.
  EXPECT_EQ(channel_layout(3), "3 channels");
  EXPECT_EQ(channel_layout(0), "0 channels");
}

TEST(AudioArgs, EventAndVodRuns) {
  using Args = std::vector<std::string>;
  AudioPlan aac{.codec = "aac", .channels = 2, .bitrate = 192000, .source_rate = 48000};
  EXPECT_EQ(audio_encode_args(aac), (Args{"-c:a", "aac", "-b:a", "192k", "-ac", "2"}));
  AudioPlan aac6{.codec = "aac", .channels = 6, .bitrate = 384000};
  EXPECT_EQ(audio_encode_args(aac6), (Args{"-c:a", "aac", "-b:a", "384k", "-ac", "6"}));
  AudioPlan eac3{.codec = "eac3", .channels = 6, .bitrate = 640000};
  EXPECT_EQ(audio_encode_args(eac3), (Args{"-c:a", "eac3", "-b:a", "640k", "-ac", "6"}));
  AudioPlan flac{.codec = "flac", .channels = 6};
  EXPECT_EQ(audio_encode_args(flac), (Args{"-c:a", "flac", "-frame_size:a", "1152", "-ac", "6"}));
  // With neither channels nor bitrate set, -ac is left out and the bitrate falls back to 192k.
  AudioPlan no_rate{.codec = "aac"};
  EXPECT_EQ(audio_encode_args(no_rate), (Args{"-c:a", "aac", "-b:a", "192k"}));

  // 10 s at 48 kHz is 480,000 samples, or 468.75 AAC frames of 1024. The start moves up to frame
  // 469, and 469 x 1024 = 480,256.
  EXPECT_EQ(vod_audio_encode_args(10000, true, aac),
            (Args{"-af", "aresample=48000,atrim=start_pts=480256", "-c:a", "aac", "-b:a", "192k",
                  "-ac", "2"}));
  // With the flag off the same position starts six frames later, at frame 475: 475 x 1024 =
  // 486,400. Position 0 gets no such shift.
  EXPECT_EQ(vod_audio_encode_args(10000, false, aac)[1], "aresample=48000,atrim=start_pts=486400");
  EXPECT_EQ(vod_audio_encode_args(0, false, aac)[1], "aresample=48000,atrim=start_pts=0");

  // Effects have to come before the resampling and the trim in the chain, so that the trim counts
  // samples of the finished 48 kHz signal.
  AudioPlan boosted = aac;
  boosted.effects = AudioEffects{.dialogue = "medium"};
  boosted.source_layout = "stereo";
  boosted.source_channels = 2;
  EXPECT_EQ(vod_audio_encode_args(0, true, boosted)[1],
            "dialoguenhance=original=1:enhance=2:voice=8,pan=stereo|c0=0.4*c0+0.6*c2|c1=0.4*c1+0.6*"
            "c2,alimiter=limit=-1dB:level=false,aresample=48000,atrim=start_pts=0");
  // A copied stream is not decoded, so no filter can apply even though the effects are still set
  // in the plan.
  AudioPlan copied = boosted;
  copied.copy = true;
  EXPECT_EQ(effects_filter_of(copied), "");

  // 1 s is 48,000 samples, or 10.42 stereo FLAC frames of 4608. The start is rounded up, not to
  // the nearest: 11 x 4608 = 50,688.
  AudioPlan flac_grid{.codec = "flac", .channels = 2, .source_rate = 48000};
  EXPECT_EQ(vod_audio_encode_args(1000, true, flac_grid),
            (Args{"-af", "aresample=48000,atrim=start_pts=50688", "-c:a", "flac", "-frame_size:a",
                  "4608", "-ac", "2"}));
}

TEST(FrameGrid, RatesAndFrames) {
  struct Case {
    std::string codec;
    int64_t source_rate, channels, rate, samples;
  };
  // 46,050 lies exactly midway between 44,100 and 48,000 and goes to the higher rate. FLAC keeps
  // 96,000 where AC3 comes down to 48,000, and its frame length depends on the channel count as
  // well as the rate.
  const Case cases[] = {
      {"aac", 48000, 2, 48000, 1024},  {"aac", 44100, 2, 44100, 1024},
      {"aac", 47000, 2, 48000, 1024},  {"aac", 46050, 2, 48000, 1024},
      {"ac3", 96000, 6, 48000, 1536},  {"eac3", 44000, 6, 44100, 1536},
      {"flac", 48000, 1, 48000, 4608}, {"flac", 48000, 2, 48000, 4608},
      {"flac", 48000, 3, 48000, 2304}, {"flac", 48000, 4, 48000, 2304},
      {"flac", 48000, 5, 48000, 2048}, {"flac", 48000, 6, 48000, 1152},
      {"flac", 48000, 8, 48000, 1152}, {"flac", 96000, 1, 96000, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.source_rate) + " " + std::to_string(c.channels));
    AudioPlan plan{.codec = c.codec, .channels = c.channels, .source_rate = c.source_rate};
    auto grid = frames(plan);
    // Stops the test here if there is no grid, because the next lines dereference it.
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->rate, c.rate);
    EXPECT_EQ(grid->samples_per_frame, c.samples);
  }
  AudioPlan aac{.codec = "aac", .channels = 2, .source_rate = 48000};
  // Times are in microseconds. 10 s is 468.75 frames, so the answer is the start of frame 468: 468
  // x 1024 / 48,000 = 9.984 s. Position 0 yields no frame.
  EXPECT_EQ(frame_at_or_before(aac, 10'000'000), 9'984'000);
  EXPECT_EQ(frame_at_or_before(aac, 0), std::nullopt);
  AudioPlan copy = aac;
  copy.copy = true;
  EXPECT_EQ(frame_at_or_before(copy, 10'000'000), std::nullopt);
  // Without a source rate there is no grid to compute.
  EXPECT_FALSE(frames(AudioPlan{.codec = "aac"}));
}

}  // namespace
}  // namespace vc::playback

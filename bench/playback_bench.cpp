// The play decision over a table of client profiles and files (goal: under
// 50 µs a decision), and one software transcoder detection with the real
// ffmpeg, the time a new server waits before its capabilities are known.
#include <benchmark/benchmark.h>

#include <vector>

#include "base/log.h"
#include "hwdevice/caps_file.h"
#include "playback/commands/hardware_probe.h"
#include "playback/decision/decide.h"
#include "playback/sessions/manager.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using vc::playback::Profile;
using vc::probe::AudioStream;
using vc::probe::MediaInfo;
using vc::probe::SubtitleStream;
using vc::probe::VideoStream;

std::vector<Profile> profiles() {
  Profile web{.name = "web",
              .containers = {"mp4", "webm"},
              .video_codecs = {"h264", "vp9", "av1"},
              .audio_codecs = {"aac", "mp3", "opus", "flac"},
              .max_audio_channels = 2};
  Profile tv{.name = "tv",
             .containers = {"mkv", "mp4", "mpegts"},
             .video_codecs = {"h264", "hevc", "hevc10"},
             .audio_codecs = {"aac", "ac3", "eac3"},
             .max_audio_channels = 6,
             .hdr = true,
             .hdr_types = std::vector<std::string>{"hdr10"},
             .subtitle_formats = {"ass"}};
  // Copied once web is complete, so the two differ only in the limits. The 1080p files at
  // 5,000,000 bits per second exceed all three of them.
  Profile capped = web;
  capped.max_width = 1280;
  capped.max_height = 720;
  capped.max_bitrate = 4'000'000;
  return {web, tv, capped};
}

// Each entry pairs a file's streams with its extension. The first two have the same streams and
// differ only in container: web lists mp4 but not mkv, while tv lists both.
std::vector<std::pair<MediaInfo, std::string>> media() {
  VideoStream h264{.codec = "h264",
                   .profile = "High",
                   .width = 1920,
                   .height = 1080,
                   .frame_rate = 24,
                   .bit_depth = 8};
  VideoStream hdr{.codec = "hevc",
                  .profile = "Main 10",
                  .width = 3840,
                  .height = 2160,
                  .frame_rate = 24,
                  .bit_depth = 10,
                  .hdr = "hdr10"};
  // Starts from the hdr stream, so codec, size and bit depth stay the same and only the fields set
  // below differ.
  VideoStream dv = hdr;
  dv.hdr = "dolbyvision";
  dv.dv_profile = 8;
  dv.dv_compat = 1;
  dv.detailed = true;
  AudioStream aac{
      .index = 1, .codec = "aac", .channels = 2, .sample_rate = 48000, .default_ = true};
  // None of the profiles lists dts, so the file that has it as its only sound track suits no
  // client as it is.
  AudioStream dts{.index = 1,
                  .codec = "dts",
                  .channels = 6,
                  .channel_layout = "5.1(side)",
                  .sample_rate = 48000,
                  .default_ = true};
  AudioStream truehd{
      .index = 1, .codec = "truehd", .channels = 8, .sample_rate = 48000, .default_ = true};
  // Index 2, since this track follows truehd in the same file and the subtitles take 3 to 5. The
  // tv profile lists ac3 but not truehd, so there the second track is the one it can play.
  AudioStream ac3{.index = 2, .codec = "ac3", .channels = 6, .sample_rate = 48000};
  std::vector<SubtitleStream> subs = {{.index = 3, .codec = "hdmv_pgs_subtitle", .image = true},
                                      {.index = 4, .codec = "ass"},
                                      {.index = 5, .codec = "subrip"}};
  return {
      {MediaInfo{.bit_rate = 5'000'000, .video = {h264}, .audio = {aac}}, ".mp4"},
      {MediaInfo{.bit_rate = 5'000'000, .video = {h264}, .audio = {aac}}, ".mkv"},
      {MediaInfo{.bit_rate = 10'000'000, .video = {h264}, .audio = {dts}}, ".mkv"},
      {MediaInfo{.bit_rate = 40'000'000, .video = {hdr}, .audio = {truehd, ac3}, .subtitles = subs},
       ".mkv"},
      {MediaInfo{.bit_rate = 20'000'000, .video = {dv}, .audio = {aac}}, ".mp4"},
  };
}

// One pass decides all 3 × 5 = 15 pairs, so the reported time is for 15 decisions: the goal of 50
// µs each means under 750 µs a pass.
void BM_DecideProfileByMedia(benchmark::State& state) {
  const auto ps = profiles();
  const auto ms = media();
  const auto caps = vc::hwdevice::default_caps("ffmpeg");
  int64_t decisions = 0;
  for (auto _ : state) {
    for (const auto& p : ps)
      for (const auto& [info, ext] : ms) {
        // A new request is made for each decision, so copying the profile is part of the measured
        // time.
        vc::playback::Request r;
        r.profile = p;
        auto d = vc::playback::decide(info, ext, {}, r, caps);
        benchmark::DoNotOptimize(d);
        ++decisions;
      }
  }
  // Gives a rate for single decisions, which the time per pass does not show directly.
  state.SetItemsProcessed(decisions);  // items/s: decisions per second
}
BENCHMARK(BM_DecideProfileByMedia);

void BM_SoftwareDetection(benchmark::State& state) {
  // The pipeline's status is that of grep, so a missing ffmpeg fails here just like one without
  // the encoder. The spaces around the name keep libx264rgb from matching.
  if (std::system("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' libx264 '") != 0) {
    state.SkipWithError("no ffmpeg with libx264");
    return;
  }
  for (auto _ : state) {
    auto caps = vc::playback::detect_on_device(vc::Context{}, "ffmpeg", "software", std::nullopt,
                                               vc::log::default_logger());
    benchmark::DoNotOptimize(caps);
  }
}
// The count is set by hand, so the library does not search for one by repeating this slow case.
BENCHMARK(BM_SoftwareDetection)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

// From a detection's start until readers hold a matching stored record
// (goal: under 200 ms): one -version run, the file read, the hand-over.
void BM_StoredRecordReady(benchmark::State& state) {
  vc::testing::TempDir dir;
  std::string file = dir.file("transcoder.json");
  // The key must be made from the same program, device kind and device that the manager is given
  // below, or the stored record would not match. A zero key is taken as having no usable ffmpeg.
  auto key = vc::hwdevice::caps_key_for_device(vc::Context{}, "ffmpeg", "software", std::nullopt);
  if (key.zero()) {
    state.SkipWithError("no ffmpeg");
    return;
  }
  auto stored = vc::hwdevice::default_caps("ffmpeg");
  stored.encoders = {"libx264"};
  // Written once, before the loop, so each pass reads the same record and the writing is not
  // timed.
  vc::hwdevice::store_caps(file, key, stored);
  for (auto _ : state) {
    // Each pass makes a new manager with empty capabilities, so nothing found in an earlier pass
    // is left in it. Its construction is part of the measured time.
    auto m = std::make_unique<vc::playback::Manager>("ffmpeg", dir.path(), std::chrono::minutes(1),
                                                     2, vc::log::default_logger(),
                                                     vc::hwdevice::Capabilities{});
    m->detect_on_device_in_background("software", std::nullopt, file);
    auto caps = m->capabilities();
    benchmark::DoNotOptimize(caps);
    state.PauseTiming();  // the ongoing probe is cancelled outside the measure
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoredRecordReady)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5));

}  // namespace

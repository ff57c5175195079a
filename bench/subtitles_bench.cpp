// Subtitle and I-frame work on the request path: shifting a 5,000-cue track
// (goal: at most 5 ms), packing 1,000 one-picture fragments (goal: at most
// 5 ms), and a cached track read through the converter (goal: at most
// 2 ms through the route).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "base/io.h"
#include "playback/container/fmp4_testing.h"
#include "playback/container/iframes.h"
#include "playback/container/subtitle_shift.h"
#include "playback/container/webvtt.h"
#include "playback/subtitles/converter.h"
#include "testing/testing.h"

namespace {

using namespace vc::playback;

std::string cues(int n) {
  std::string out = "WEBVTT\n\n";
  for (int i = 0; i < n; ++i)
    out += fmt::format("{} --> {}\nLine {} of the film\n\n", format_vtt_time(i * 2'000'000LL),
                       format_vtt_time(i * 2'000'000LL + 1'500'000), i);
  return out;
}

void BM_ShiftSubtitle5000Cues(benchmark::State& state) {
  const std::string text = cues(5000);
  for (auto _ : state) benchmark::DoNotOptimize(shift_subtitle(text, "webvtt", 1234));
}
BENCHMARK(BM_ShiftSubtitle5000Cues)->Unit(benchmark::kMillisecond);

void BM_PackIFrames1000(benchmark::State& state) {
  using namespace mp4test;
  std::string out = moov(1000, {trak(1, "vide", 90000, "")}, true);
  for (int i = 0; i < 1000; ++i)
    out += fragment({traf_box(1, tfdt_v0(static_cast<uint32_t>(i) * 900000), {})}, 4000);
  for (auto _ : state) {
    state.PauseTiming();
    std::string buf = out;
    state.ResumeTiming();
    benchmark::DoNotOptimize(pack_iframes(buf));
  }
}
BENCHMARK(BM_PackIFrames1000)->Unit(benchmark::kMillisecond);

void BM_CachedSidecarPassThrough(benchmark::State& state) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("film.vtt");
  if (!vc::io::write_file_atomic(path, cues(1500))) state.SkipWithError("write");
  Subtitles conv({.ffmpeg = "ffmpeg", .dir = dir.file("subtitles")});
  for (auto _ : state)
    benchmark::DoNotOptimize(
        conv.sidecar(vc::Context{}, 1, 0, "webvtt", {.path = path, .codec = "webvtt"}));
}
BENCHMARK(BM_CachedSidecarPassThrough)->Unit(benchmark::kMicrosecond);

}  // namespace

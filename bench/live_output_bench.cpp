// The live output's pieces:
// - choose_live_plan (goal: at most 1 µs) and hls_args_for_plan (goal: at
//   most 20 µs);
// - inspect_sample on a 256 KiB sample of the fake tuner's 1080i channel
//   with the real ffprobe (goal: median at most 150 ms; after the first
//   inspection one ffprobe run each);
// - the encoder trial with libx264 (goal: at most 1 s).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "livetv/encoder_trial.h"
#include "livetv/live_args.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"
#include "livetv/live_testing.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace vc;
using namespace vc::livetv;

SourceInfo broadcast() {
  SourceInfo s;
  s.video_codec = "mpeg2video";
  s.audio_codec = "ac3";
  s.width = 1920;
  s.height = 1080;
  s.bitrate = 9'000'000;
  s.audio_channels = 6;
  s.audio_layout = "5.1(side)";
  s.audio_present = true;
  s.interlaced = true;
  s.scan_known = true;
  return s;
}

LiveProfile browser() {
  LiveProfile p;
  p.segment_formats = {"fmp4", "mpegts"};
  p.video_codecs = {"h264", "hevc"};
  p.audio_codecs = {"aac", "mp3"};
  return p;
}

void BM_ChooseLivePlan(benchmark::State& state) {
  std::optional<LiveProfile> profile = browser();
  SourceInfo src = broadcast();
  for (auto _ : state) benchmark::DoNotOptimize(choose_live_plan(profile, "720", src));
}
BENCHMARK(BM_ChooseLivePlan);

void BM_HlsArgsForPlan(benchmark::State& state) {
  std::optional<LiveProfile> profile = browser();
  LivePlan plan = choose_live_plan(profile, "720", broadcast());
  for (auto _ : state)
    benchmark::DoNotOptimize(hls_args_for_plan("/var/lib/vellumcast/transcode/live/abc", "libx264",
                                               720, 4000, std::nullopt, plan));
}
BENCHMARK(BM_HlsArgsForPlan);

void BM_InspectSample(benchmark::State& state) {
  static vc::testing::TempDir dir;
  static bool made = static_cast<bool>(livetv::testing::make_mpeg2_1080i(dir.file("s.ts")));
  if (!made) {
    state.SkipWithError("ffmpeg could not make the sample");
    return;
  }
  std::string sample = livetv::testing::read_file(dir.file("s.ts")).substr(0, kLookAhead);
  (void)inspect_sample(Context{}, "ffprobe", sample, 0);  // learns the ffprobe's options
  for (auto _ : state) {
    auto info = inspect_sample(Context{}, "ffprobe", sample, 0);
    if (!info) state.SkipWithError(info.error().message().c_str());
  }
}
BENCHMARK(BM_InspectSample)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(15))
    ->Repetitions(vc::bench::repetitions(3))
    ->ReportAggregatesOnly(true);

// The CPU time (user and system) of the children this process has waited
// for, in ms.
double children_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The whole trial as the first live play waits for it; its "pipeline_ms"
// counter is the timed conversion alone, without the making of its sample,
// and "cpu_ms" the CPU time of its two FFmpeg runs, which a loaded machine
// does not inflate the way it does the real time.
void BM_EncoderTrial(benchmark::State& state) {
  double pipeline_ms = 0;
  const double cpu_before = children_cpu_ms();
  for (auto _ : state) {
    auto took = probe_live_pipeline(Context{}, "ffmpeg", "libx264", std::nullopt);
    if (!took) return state.SkipWithError(took.error().message().c_str());
    pipeline_ms += std::chrono::duration<double, std::milli>(*took).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["pipeline_ms"] = pipeline_ms / n;
  state.counters["cpu_ms"] = (children_cpu_ms() - cpu_before) / n;
}
BENCHMARK(BM_EncoderTrial)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

}  // namespace

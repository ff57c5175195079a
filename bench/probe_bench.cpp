// One probe of a ten-minute clip (H.264 video with AAC audio in Matroska),
// made once with ffmpeg before the first iteration.
#include <benchmark/benchmark.h>

#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "testing/testing.h"

namespace {

// The encode runs once, on the first call, and its result is kept for the whole process; a failed
// run is kept too, as an empty path, and is not tried again. dir is a pointer that is not deleted,
// so no destructor takes the directory away while the path is in use.
const std::string& ten_minute_clip() {
  static vc::testing::TempDir* dir = new vc::testing::TempDir();
  static const std::string clip = [] {
    std::string out = dir->file("ten-minutes.mkv");
    vc::Context ctx;
    auto cmd = vc::ffexec::command(
        ctx, "ffmpeg",
        vc::ffexec::ffmpeg_args({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24:duration=600",
                                 "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-c:v",
                                 "libx264", "-preset", "ultrafast", "-g", "48", "-c:a", "aac",
                                 out}));
    if (auto st = cmd->run(); !st) return std::string();
    return out;
  }();
  return clip;
}

void BM_ProbeTenMinuteClip(benchmark::State& state) {
  // Asked for before the loop, so encoding 600 s of video stays out of the measured time.
  const std::string& clip = ten_minute_clip();
  if (clip.empty()) {
    state.SkipWithError("could not make the clip with ffmpeg");
    return;
  }
  vc::probe::Prober prober;
  vc::Context ctx;
  for (auto _ : state) {
    auto info = prober.probe(ctx, clip);
    if (!info) {
      state.SkipWithError(info.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(info->duration_ms);
  }
}
BENCHMARK(BM_ProbeTenMinuteClip)->Unit(benchmark::kMillisecond);

}  // namespace

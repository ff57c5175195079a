// A live start's wait before its encoder can begin, on the fake tuner's
// real MPEG-2 clip: the stream opened, a sample inspected, the first bytes
// in hand. Argument 0: a session's own tuner (read_sample, then ffprobe);
// 1: the first viewer of a shared channel (the recorder's capture started
// for it, its output's producer inspecting through its own fork); 2: a
// viewer joining a capture another viewer already inspected. Goal: both
// shared starts within 1.1x of the own-tuner start.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/log.h"
#include "dvr/capture.h"
#include "live_dvr.h"
#include "livetv/live_capture.h"
#include "livetv/live_source.h"
#include "smoke.h"

namespace {

struct StartFixture : vc::bench::LiveDvr {
  vc::testing::TempDir clips;
  std::string address, device_id, path;  // the channel's stream at its tuner
  std::string error;

  StartFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    TRY(build_live_dvr(ctx, {.tuners = 2, .ffmpeg = "ffmpeg", .clip_dir = clips.path()}));
    const auto row = TRY(q->get_live_channel(ctx, channel_id));
    const auto tuner = TRY(q->get_live_source(ctx, source_id));
    address = tuner.address;
    device_id = tuner.device_id;
    path = row.stream_path;
    return vc::ok();
  }

  // A session's own tuner: the worker's sample of it, then ffprobe, then
  // the next bytes for the encoder.
  vc::Status own(const vc::Context& ctx) {
    auto stream = TRY(live->open_live_tuner(ctx, address, device_id, path));
    auto sample = TRY(vc::livetv::read_sample(*stream));
    TRY(vc::livetv::inspect_sample(ctx, "ffprobe", sample.bytes, sample.bps));
    std::vector<char> buf(64 * 1024);
    TRY(stream->read(std::span<char>(buf)));
    return vc::ok();
  }

  // A shared output's producer: a fork of the viewer's capture reader,
  // bound to its generation, inspected, then its first bytes.
  static vc::Status produce(const vc::Context& ctx, vc::livetv::LiveCapture& viewer) {
    const auto [id, generation] = viewer.capture_identity();
    vc::livetv::GenerationInput input(TRY(viewer.fork_capture(ctx)), id, generation);
    TRY(input.inspect(ctx, "ffprobe"));
    std::vector<char> buf(64 * 1024);
    TRY(input.read(std::span<char>(buf)));
    input.close();
    return vc::ok();
  }

  vc::Result<std::unique_ptr<vc::io::Reader>> join(const vc::Context& ctx) {
    return dvr->join_live(ctx, source_id, channel_id);
  }
};

vc::livetv::LiveCapture& capture_of(vc::io::Reader& r) {
  return dynamic_cast<vc::livetv::LiveCapture&>(r);
}

void BM_LiveStartWait(benchmark::State& state) {
  StartFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const int kind = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // The capture the joining viewer finds, started and inspected by
    // another viewer beforehand.
    std::unique_ptr<vc::io::Reader> first;
    if (kind == 2) {
      auto got = f.join(ctx);
      if (got) first = std::move(*got);
      if (!got || !capture_of(*first).inspect(ctx, "ffprobe")) {
        state.SkipWithError("no first viewer");
        return;
      }
    }
    state.ResumeTiming();
    vc::Status st = vc::ok();
    if (kind == 0) {
      st = f.own(ctx);
    } else if (auto viewer = f.join(ctx); !viewer) {
      st = vc::fail(viewer.error());
    } else {
      st = StartFixture::produce(ctx, capture_of(**viewer));
      capture_of(**viewer).close();
      capture_of(**viewer).wait_released();
    }
    state.PauseTiming();
    if (first) {
      capture_of(*first).close();
      capture_of(*first).wait_released();
    }
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    // The tuner counts a closed stream for a moment; every start finds
    // both free.
    if (!vc::testing::eventually([&] { return f.fake->streams_open() == 0; })) {
      state.SkipWithError("the tuner kept a stream");
      return;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LiveStartWait)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5))
    ->UseRealTime();

}  // namespace

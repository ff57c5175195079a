// The on-demand byte layer and playlists: what every VOD segment and
// playlist request pays before any file is read.
//   BM_VodPlaylistsTwoHours  master, video, audio and one subtitle playlist of a
//                            2-hour title (1,200 segments), together (≤ 2 ms)
//   BM_LayOutAndFitThree     layout and fit of three 1080p pieces (≤ 200 µs)
//   BM_FitFortyMiB           fit of one 3 s, 40 MiB fragment (≤ 1 ms)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/io.h"
#include "playback/container/fmp4_testing.h"
#include "playback/container/fragments.h"
#include "playback/container/layout.h"
#include "playback/vod/vod_playlists.h"

namespace vc::playback {
namespace {

using namespace mp4test;

void BM_VodPlaylistsTwoHours(benchmark::State& state) {
  VodOptions opts;
  opts.duration_ms = 7'200'000;
  opts.frame_rate = 23.976;
  opts.bandwidth = 8'000'000;
  opts.codecs = "avc1.640028,mp4a.40.2";
  opts.separate_audio = true;
  opts.audio_channels = 2;
  opts.audio_language = "en";
  opts.subtitles = {{.id = "s2", .name = "English", .language = "en"}};
  opts.subtitle = [](const Context&, const std::string&) -> Result<std::string> {
    return std::string("WEBVTT\n\n");
  };
  std::vector<int64_t> bounds;
  for (int64_t i = 0; i <= 1'200; ++i) bounds.push_back(i * 6'000'000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string master = vod_master(opts, 1920, 1080);
    std::string video = vod_media(bounds);
    std::string audio = vod_audio_media(bounds);
    auto sub = subtitle_playlist(opts, bounds, "s2");
    bytes = master.size() + video.size() + audio.size() + (sub ? sub->size() : 0);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_VodPlaylistsTwoHours)->Unit(benchmark::kMicrosecond);

// Three 6 s pieces of 1080p at about 8 Mb/s (150 video samples of 40 KB and
// 282 sound frames each, so above the fragment limit): laid out from their
// bytes and fitted.
void BM_LayOutAndFitThree(benchmark::State& state) {
  const Fmp4Init init = av_init();
  std::vector<std::string> pieces;
  for (int i = 0; i < 3; ++i) pieces.push_back(av_fragment(150, 40'000, 282, 380));
  size_t boxes = 0;
  for (auto _ : state) {
    for (const auto& p : pieces) {
      io::BytesReaderAt src(p);
      auto l = read_layout(src, static_cast<int64_t>(p.size()), 0);
      if (!l) {
        state.SkipWithError(l.error().message().c_str());
        return;
      }
      auto fitted = fit(*std::move(l), kFragmentLimit, kMaxPiece, init);
      boxes = fitted.boxes.size();
      benchmark::DoNotOptimize(fitted);
    }
  }
  state.counters["boxes_a_piece"] = static_cast<double>(boxes);
}
BENCHMARK(BM_LayOutAndFitThree)->Unit(benchmark::kMicrosecond);

// 3 s of video at 25 frames a second and 40 MiB: re-cut into pieces the
// fragment limit allows.
void BM_FitFortyMiB(benchmark::State& state) {
  const Fmp4Init init = av_init();
  const std::string frag = av_fragment(75, 40 * 1024 * 1024 / 75, 141, 380);
  auto l = mem_layout(frag);
  if (!l) {
    state.SkipWithError(l.error().message().c_str());
    return;
  }
  size_t boxes = 0;
  for (auto _ : state) {
    auto fitted = fit(*l, kFragmentLimit, kMaxPiece, init);
    boxes = fitted.boxes.size();
    benchmark::DoNotOptimize(fitted);
  }
  state.counters["boxes"] = static_cast<double>(boxes);
}
BENCHMARK(BM_FitFortyMiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vc::playback

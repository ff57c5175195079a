// The in-process packager on a 2-hour MP4 (moov last; 172,800 video frames
// at 24 fps and about 337,500 AAC frames): a 160×90 minute made by FFmpeg
// and looped 120 times with the streams copied, so the sample tables are
// those of a real 2-hour file. Made once in a temporary folder.
//   BM_Mp4ReaderOpenTwoHours  open: moov read, tables parsed and marked,
//                             keyframes (≤ 50 ms; resident growth ≤ 16 MB)
//   BM_PackagedSegmentLayout  one 6 s segment's layout at a random place
//                             (≤ 100 µs)
//   BM_PackagedPlayStart      a play through the manager: start to the bytes
//                             of segment 0 (init run included)
//   BM_PackagedRandomSegment  a random segment's body through the session,
//                             written out (p50, p99 as counters)
// The same film copied into Matroska (Cues last):
//   BM_MkvReaderOpenTwoHours  open: head, tracks, Cues and the probe
//                             (≤ 20 ms)
//   BM_PackagedSegmentLayoutMkv  one 6 s segment's layout at a random
//                             place: a cluster walk from the previous cue
//                             (≤ 2 ms)
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/lavfi_testing.h"
#include "playback/container/mkv_reader.h"
#include "playback/container/mp4_reader.h"
#include "playback/packaging/packager.h"
#include "playback/sessions/manager.h"
#include "playback/vod/vod.h"
#include "smoke.h"
#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

struct Film {
  std::string path;
  int64_t duration_ms = 0;
  std::vector<int64_t> keyframes;
};

Status ff(std::vector<std::string> a) {
  return ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(std::move(a)))->run();
}

const Film& film() {
  static testing::TempDir dir;
  static Film f = [] {
    Film out;
    std::string minute = dir.file("minute.mp4");
    out.path = dir.file("film.mp4");
    Status st = lavfi::make_film(minute, 60,
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-g", "48", "-pix_fmt",
                                  "yuv420p", "-c:a", "aac"});
    if (st) st = ff({"-y", "-stream_loop", "119", "-i", minute, "-c", "copy", out.path});
    if (!st) {
      std::fprintf(stderr, "making the film: %s\n", st.error().message().c_str());
      return out;
    }
    io::StringWriter csv;
    auto probe = ffexec::command(Context{}, "ffprobe",
                                 {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts_time,flags:format=duration", "-of", "csv", out.path});
    probe->Stdout = &csv;
    (void)probe->run();  // an empty list fails the cases that need it
    std::istringstream in(csv.str());
    std::string line;
    while (std::getline(in, line)) {
      auto fields = split(line, ',');
      if (fields[0] == "packet" && fields.size() >= 3 && fields[2].starts_with("K"))
        out.keyframes.push_back(static_cast<int64_t>(std::atof(fields[1].c_str()) * 1e6));
      if (fields[0] == "format" && fields.size() >= 2)
        out.duration_ms = static_cast<int64_t>(std::atof(fields[1].c_str()) * 1000);
    }
    std::sort(out.keyframes.begin(), out.keyframes.end());
    return out;
  }();
  return f;
}

int64_t resident_bytes() {
  auto statm = io::read_file("/proc/self/statm");
  if (!statm) return 0;
  auto f = split(*statm, ' ');
  return f.size() > 1 ? std::atoll(f[1].c_str()) * 4096 : 0;
}

// The film copied into Matroska; its keyframes are those of the MP4.
const std::string& film_mkv() {
  static testing::TempDir dir;
  static std::string path = [] {
    std::string out = dir.file("film.mkv");
    Status st = ff({"-y", "-i", film().path, "-map", "0", "-c", "copy", out});
    if (!st) std::fprintf(stderr, "making the Matroska film: %s\n", st.error().message().c_str());
    return out;
  }();
  return path;
}

Spec film_spec() {
  auto vod = std::make_shared<VodOptions>();
  vod->duration_ms = film().duration_ms;
  vod->keyframes = film().keyframes;
  vod->frame_rate = 24;
  return {.file_id = 1,
          .play_id = "play",
          .user_id = 1,
          .path = film().path,
          .mode = Mode::Remux,
          .video = {.codec = "h264", .copy = true},
          .audio = {.index = 1, .codec = "aac", .copy = true},
          .vod = vod};
}

void BM_Mp4ReaderOpenTwoHours(benchmark::State& state) {
  (void)film();  // made before the clock runs
  int64_t before = resident_bytes();
  int64_t growth = 0;
  size_t keys = 0;
  for (auto _ : state) {
    auto r = Mp4Reader::open(film().path, 1, "h264", "aac");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    keys = (*r)->keyframes().size();
    growth = std::max(growth, resident_bytes() - before);
    benchmark::DoNotOptimize(r);
  }
  state.counters["keyframes"] = static_cast<double>(keys);
  state.counters["video_samples"] = 0;
  if (auto r = Mp4Reader::open(film().path, 1, "h264", "aac")) {
    state.counters["video_samples"] = static_cast<double>((*r)->video().count);
    state.counters["sound_samples"] = static_cast<double>((*r)->audio()->count);
  }
  state.counters["resident_growth_mb"] = static_cast<double>(growth) / 1e6;
}
BENCHMARK(BM_Mp4ReaderOpenTwoHours)->Unit(benchmark::kMillisecond);

void BM_MkvReaderOpenTwoHours(benchmark::State& state) {
  (void)film_mkv();  // made before the clock runs
  size_t keys = 0;
  for (auto _ : state) {
    auto r = MkvReader::open(film_mkv(), 1, "h264", "aac");
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    keys = (*r)->keyframes().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["keyframes"] = static_cast<double>(keys);
}
BENCHMARK(BM_MkvReaderOpenTwoHours)->Unit(benchmark::kMillisecond);

void segment_layouts(benchmark::State& state, const Spec& spec) {
  auto bounds = vod_bounds(*spec.vod, true);
  auto p = Packager::create(bounds, spec);
  if (!p) {
    state.SkipWithError(p.error().message().c_str());
    return;
  }
  testing::TempDir dir;
  auto init =
      (*p)->write_init(Context{}, "ffmpeg", hwdevice::default_caps("ffmpeg"), dir.path(), spec);
  if (!init) {
    state.SkipWithError(init.error().message().c_str());
    return;
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> pick(0, static_cast<int64_t>(bounds.size()) - 2);
  for (auto _ : state) {
    auto l = (*p)->segment(pick(rng), *init);
    if (!l) {
      state.SkipWithError(l.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(l);
  }
  state.counters["segments"] = static_cast<double>(bounds.size() - 1);
}

void BM_PackagedSegmentLayout(benchmark::State& state) {
  segment_layouts(state, film_spec());
}
BENCHMARK(BM_PackagedSegmentLayout)->Unit(benchmark::kMicrosecond);

void BM_PackagedSegmentLayoutMkv(benchmark::State& state) {
  Spec spec = film_spec();
  spec.path = film_mkv();
  segment_layouts(state, spec);
}
BENCHMARK(BM_PackagedSegmentLayoutMkv)->Unit(benchmark::kMicrosecond);

struct Plays {
  Plays() {
    hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
    m = std::make_unique<Manager>(
        "ffmpeg", dir.path(), 60s, 64, testing::LogRecorder::make().first, caps,
        ManagerOptions{.resources = {.free = [](const std::string&) -> Result<uint64_t> {
                         return uint64_t{1} << 40;
                       }}});
  }
  ~Plays() { m->stop_all(); }
  testing::TempDir dir;
  std::unique_ptr<Manager> m;
};

class CountingWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    n += static_cast<int64_t>(data.size());
    return ok();
  }
  int64_t n = 0;
};

void BM_PackagedPlayStart(benchmark::State& state) {
  Plays plays;
  int n = 0;
  for (auto _ : state) {
    Spec spec = film_spec();
    spec.play_id = fmt::format("play-{}", n++);
    auto s = plays.m->start(Context{}, spec);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    auto seg = (*s)->vod_body(Context{}, "v00000.m4s");
    if (!seg) {
      state.SkipWithError(seg.error().message().c_str());
      return;
    }
    CountingWriter w;
    (void)seg->body.write_to(w);  // a failure shows as a short count
    benchmark::DoNotOptimize(w.n);
    state.PauseTiming();
    plays.m->stop_all();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PackagedPlayStart)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5));

void BM_PackagedRandomSegment(benchmark::State& state) {
  Plays plays;
  auto s = plays.m->start(Context{}, film_spec());
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto init = (*s)->vod_file(Context{}, "init.mp4");
  if (!init) {
    state.SkipWithError(init.error().message().c_str());
    return;
  }
  std::mt19937 rng(11);
  std::uniform_int_distribution<int64_t> pick(0, (*s)->segments() - 1);
  std::vector<double> us;
  int64_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto seg = (*s)->vod_body(Context{}, fmt::format("v{:05}.m4s", pick(rng)));
    if (!seg) {
      state.SkipWithError(seg.error().message().c_str());
      return;
    }
    CountingWriter w;
    (void)seg->body.write_to(w);  // a failure shows as a short count
    bytes += w.n;
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["packaged"] = (*s)->vod()->packaged() ? 1 : 0;
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_PackagedRandomSegment)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(vc::bench::iterations(2000));

}  // namespace
}  // namespace vc::playback

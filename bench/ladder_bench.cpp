// The adaptive ladder's start and the subtitle work around it, on the real
// FFmpeg with clips made here:
// - a window cut 1 h into a 2-hour film (goal: at most 1 s);
// - 20 requests at once for one new track run one FFmpeg (counted by a
//   wrapper; the counter `ffmpeg_runs` must read 1);
// - a ladder of a 1080p film with two conversion slots, from the start to
//   both rungs' first segment (goal: at most 3 s), and each rung's start-up
//   production with the largest slot count its evidence passes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "ffexec/ffexec.h"
#include "hwdevice/hwcaps.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/subtitles/converter.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace vc;
using namespace vc::playback;
using namespace std::chrono_literals;

// Times subtitle extraction and the start of video conversions by running the real FFmpeg on
// generated clips. The clips and the output folders live in one temporary folder, made on first
// use. A benchmark asks for its clip before its loop, so making the clip is not timed. Inside the
// loop each pass gets a new Subtitles or Manager with a numbered folder of its own, so that
// nothing made by the pass before can answer it, and the set-up and checks run with the timer
// paused.
vc::testing::TempDir& scratch() {
  static vc::testing::TempDir dir;
  return dir;
}

// The shared options go in front of the caller's, ahead of the inputs. With -y an existing output
// is overwritten instead of FFmpeg asking about it.
bool run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto cmd = ffexec::command(Context{}, "ffmpeg", ffexec::ffmpeg_args(std::move(args)));
  return cmd->run().has_value();
}

// A 2-hour film with one SubRip stream (a cue every 10 s): the picture is
// tiny and one frame a second, so it is quick to make.
const std::string& two_hour_film() {
  // The lambda runs once, and its result is kept even when it is the empty string that stands for
  // failure. A failed clip is therefore not tried again, and callers must test for empty.
  static const std::string path = [] {
    const std::string srt = scratch().file("long.srt");
    std::string text;
    for (int i = 0; i < 720; ++i) {
      // Cue i is shown for half a second from i * 10 + 1 seconds. Cue 360 starts at 3601, written
      // 01:00:01,000, and the last one, 719, at 7191, inside the 7200 seconds of picture.
      const int s = i * 10 + 1;
      text += fmt::format("{}\n{:02}:{:02}:{:02},000 --> {:02}:{:02}:{:02},500\nLine {}\n\n", i + 1,
                          s / 3600, s / 60 % 60, s % 60, s / 3600, s / 60 % 60, s % 60, i);
    }
    if (!io::write_file_atomic(srt, text)) return std::string();
    const std::string p = scratch().file("long.mkv");
    // The two maps put the picture at stream 0 and the subtitles at stream 1, the index the
    // benchmarks ask for. At one frame a second, -g 10 keeps keyframes at most 10 seconds apart.
    if (!run_ffmpeg({"-f", "lavfi", "-i", "color=black:size=64x36:rate=1:duration=7200", "-i", srt,
                     "-map", "0", "-map", "1", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                     "10", "-c:s", "srt", p}))
      return std::string();
    return p;
  }();
  return path;
}

void BM_WindowCutAnHourIntoTwoHours(benchmark::State& state) {
  const std::string& film = two_hour_film();
  if (film.empty()) return state.SkipWithError("could not make the film");
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh cache each time: the whole track is never ready yet.
    auto conv = std::make_unique<Subtitles>(
        SubtitlesOptions{.ffmpeg = "ffmpeg", .dir = scratch().file(fmt::format("cut{}", n++))});
    state.ResumeTiming();
    auto w = conv->embedded_window(Context{}, 1, film, 1, 3600'000'000, 3610'000'000);
    state.PauseTiming();
    // An answer taken from the whole track is refused too, because it would not have measured a
    // window cut.
    if (!w || w->whole || w->vtt.find("Line 360") == std::string::npos)
      state.SkipWithError("the window cut missed its cue");
    // Closed while the timer is paused, since conv itself is destroyed at the end of the pass,
    // after timing has resumed.
    conv->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WindowCutAnHourIntoTwoHours)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

void BM_TwentyRequestsForOneNewTrack(benchmark::State& state) {
  const std::string& film = two_hour_film();
  if (film.empty()) return state.SkipWithError("could not make the film");
  const std::string counter = scratch().file("runs");
  const std::string wrapper = scratch().file("ffmpeg-counted");
  // The script appends one line per start and then becomes the real ffmpeg through exec, with its
  // arguments unchanged. Appending lets several starts in one pass each leave a line.
  if (!io::write_file_atomic(
          wrapper, fmt::format("#!/bin/sh\necho run >> '{}'\nexec ffmpeg \"$@\"\n", counter), 0755))
    return state.SkipWithError("could not write the wrapper");
  int64_t n = 0, runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)io::write_file_atomic(counter, "");
    Subtitles conv({.ffmpeg = wrapper, .dir = scratch().file(fmt::format("twenty{}", n++))});
    state.ResumeTiming();
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 20; ++i)
      callers.emplace_back([&] {
        if (!conv.embedded(Context{}, 1, film, 1, "webvtt")) ++failed;
      });
    // Timing ends when the slowest of the 20 callers has its answer. The joins also make failed
    // final before it is read.
    for (auto& t : callers) t.join();
    state.PauseTiming();
    if (failed > 0) state.SkipWithError("a request failed");
    auto lines = io::read_file(counter);
    runs += lines ? static_cast<int64_t>(std::count(lines->begin(), lines->end(), '\n')) : -1;
    state.ResumeTiming();
  }
  // The sum is divided by the number of passes, so three passes with one run each give 3 / 3 = 1.
  state.counters["ffmpeg_runs"] =
      benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_TwentyRequestsForOneNewTrack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

// ---- the ladder ----

const std::string& hd_film() {
  static const std::string path = [] {
    const std::string p = scratch().file("hd.mkv");
    // Both generated sources are endless, so -t 60 is what ends the film; it matches the
    // duration_ms of 60,000 in rung. A keyframe falls at least every 48 frames, or 2 seconds.
    if (!run_ffmpeg({"-f",       "lavfi",     "-i",   "testsrc2=size=1920x1080:rate=24",
                     "-f",       "lavfi",     "-i",   "sine=frequency=440:sample_rate=48000",
                     "-t",       "60",        "-c:v", "libx264",
                     "-preset",  "ultrafast", "-g",   "48",
                     "-pix_fmt", "yuv420p",   "-c:a", "aac",
                     p}))
      return std::string();
    return p;
  }();
  return path;
}

// The rungs the play start offers for a 1080p film: 1280×720 and 640×360.
Spec rung(int64_t width, int64_t height, int64_t rate) {
  auto o = std::make_shared<VodOptions>();
  o->duration_ms = 60'000;
  o->frame_rate = 24;
  o->bandwidth = 2 * rate + kLadderAudioAllowance;
  o->video_range = "SDR";
  o->codecs = "avc1.64001f,mp4a.40.2";
  o->separate_audio = true;
  o->audio_channels = 2;
  return {.file_id = 1,
          .play_id = "bench",
          .user_id = 1,
          .path = hd_film(),
          .mode = Mode::Transcode,
          .video = {.codec = "h264",
                    .width = width,
                    .height = height,
                    .bit_depth = 8,
                    .encoder = "libx264"},
          .audio = {.index = 1, .codec = "aac", .channels = 2, .source_rate = 48000},
          .max_bitrate = rate,
          .vod = o};
}

std::unique_ptr<Manager> ladder_manager(const std::string& dir) {
  hwdevice::Capabilities caps = hwdevice::default_caps("ffmpeg");
  caps.encoders = {"libx264"};
  // Two conversion slots, and a free-space answer of 1 TiB for whatever path is asked, so the real
  // disk does not affect the result.
  return std::make_unique<Manager>(
      "ffmpeg", dir, 60s, 2, vc::testing::LogRecorder::make().first, caps,
      ManagerOptions{.resources = {.free = [](const std::string&) -> Result<uint64_t> {
                       return uint64_t{1} << 40;
                     }}});
}

void BM_LadderStartWithTwoSlots(benchmark::State& state) {
  if (hd_film().empty()) return state.SkipWithError("could not make the film");
  int64_t n = 0, refused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = ladder_manager(scratch().file(fmt::format("ladder{}", n++)));
    state.ResumeTiming();
    auto s = m->start_vod_ladder(Context{}, rung(640, 360, 624'000), rung(1280, 720, 1'872'000));
    state.PauseTiming();
    // A refused start is counted and not treated as an error, so its time stays in the reported
    // figure.
    if (!s) ++refused;
    m->stop_all();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_LadderStartWithTwoSlots)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

// One rung's start-up through the rendition cache: how long making its
// first 6 s took, and the most conversion slots that evidence would allow.
void BM_LadderRungStartup(benchmark::State& state) {
  if (hd_film().empty()) return state.SkipWithError("could not make the film");
  const int64_t height = state.range(0);
  // Multiplying first keeps the integer division exact: 360 * 16 / 9 is 640 and 720 gives 1280.
  const int64_t width = height * 16 / 9;
  int64_t n = 0;
  double production_ms = 0, slots = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = ladder_manager(scratch().file(fmt::format("rung{}-{}", height, n++)));
    Spec spec = rung(width, height, height == 720 ? 1'872'000 : 624'000);
    spec.shared_output = true;
    spec.reserve_slot = true;
    state.ResumeTiming();
    auto s = m->start(Context{}, spec);
    state.PauseTiming();
    if (!s) {
      state.SkipWithError("the rung did not start");
    } else {
      const VodState::StartupFacts f = (*s)->vod()->startup_facts();
      const double p = std::chrono::duration<double, std::milli>(f.production).count();
      const double media = std::chrono::duration<double, std::milli>(f.media).count();
      production_ms += p;
      // Whole slots that fit: with 6,000 ms of media and a production time of 2,500 ms after the
      // margin, 2.4 becomes 2. A production time of zero adds nothing, which avoids dividing by
      // it.
      if (p > 0) slots += std::floor(media / (p * kLadderMargin));
    }
    m->stop_all();
    m.reset();
    state.ResumeTiming();
  }
  state.counters["production_ms"] =
      benchmark::Counter(production_ms, benchmark::Counter::kAvgIterations);
  // An average of whole numbers, so it can be a fraction: 2, 3 and 3 give about 2.67.
  state.counters["max_slots"] = benchmark::Counter(slots, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LadderRungStartup)
    ->Arg(360)
    ->Arg(720)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(3))
    ->UseRealTime();

}  // namespace

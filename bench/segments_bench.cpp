// Segment detection: the fingerprint of a ten-minute window, matching two
// such windows (unrelated and equal), and a season of ten one-hour episodes
// from cold, with an eleventh added afterwards (which decodes two windows);
// then the detection of a season of one-hour episodes with 48 kHz stereo
// AAC sound beside FFmpeg decoding the same windows of them alone (the
// figure to compare is the ratio of the two, per episode: goal ≤ 1.2).
// BM_DetectionPerAacEpisode times both in each iteration and prints them
// side by side (per_episode_s, decode_alone_s, ratio).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>

#include <sys/stat.h>

#include "db/migrate.h"
#include "db/queries.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "segments/detector.h"
#include "segments/signal.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using vc::segments::fingerprint;

std::vector<int16_t> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-8000, 8000);
  std::vector<int16_t> out(n);
  for (auto& s : out) s = static_cast<int16_t>(d(rng));
  return out;
}

const std::vector<int16_t>& ten_minutes(uint32_t seed) {
  static const auto a = noise(600 * vc::segments::kSampleRate, 1);
  static const auto b = noise(600 * vc::segments::kSampleRate, 2);
  return seed == 1 ? a : b;
}

void BM_FingerprintTenMinuteWindow(benchmark::State& state) {
  const auto& s = ten_minutes(1);
  for (auto _ : state) benchmark::DoNotOptimize(fingerprint(s));
}
BENCHMARK(BM_FingerprintTenMinuteWindow)->Unit(benchmark::kMillisecond);

void BM_LongestMatchTenMinuteWindows(benchmark::State& state) {
  const auto a = fingerprint(ten_minutes(1));
  const auto b = state.range(0) ? a : fingerprint(ten_minutes(2));
  for (auto _ : state) benchmark::DoNotOptimize(vc::segments::longest_match(a, b, 480));
  state.SetLabel(fmt::format("{} words, {}", a.size(), state.range(0) ? "equal" : "unrelated"));
}
BENCHMARK(BM_LongestMatchTenMinuteWindows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// An episode's length: an hour, a quarter of one in the smoke form, whose
// intro and credits windows (the first quarter, the last 7.5 minutes) still
// hold the shared intro and credits.
const int64_t kEpisodeMs = vc::bench::sized<int64_t>(3'600'000, 900'000);

// An episode of sound: a cold open, the shared intro, a body and the shared
// credits; raw 8 kHz samples in Matroska, so making it costs little.
bool make_episode(const std::string& path, int n, bool aac = false) {
  // The smoke form makes its AAC at 8 kHz too: encoding it is most of the
  // fixture's time.
  const int rate = aac ? vc::bench::sized(48000, 8000) : 8000;
  // What the cold open, the intro, the pause and the credits leave.
  const double body_s = static_cast<double>(kEpisodeMs) / 1000 - 160.5;
  const std::string graph = fmt::format(
      "anoisesrc=d=60:seed={0}:a=0.3:r={2}[a0];anoisesrc=d=40:c=pink:seed=1000:a=0.3:r={2}[a1];"
      "anullsrc=r={2}:cl=mono,atrim=end=0.5[a2];anoisesrc=d={3:.1f}:seed={1}:a=0.3:r={2}[a3];"
      "anoisesrc=d=60:c=brown:seed=2000:a=0.5:r={2}[a4];"
      "[a0][a1][a2][a3][a4]concat=n=5:v=0:a=1,aformat=sample_fmts=s16:channel_layouts=mono",
      100 + n, 200 + n, rate, body_s);
  std::vector<std::string> args{"-filter_complex", graph};
  if (aac)
    args.insert(args.end(), {"-ac", "2", "-c:a", "aac", "-b:a", "128k"});
  else
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
  args.insert(args.end(), {"-y", path});
  return vc::ffexec::command(vc::Context{}, "ffmpeg", vc::ffexec::ffmpeg_args(args))
      ->run()
      .has_value();
}

// A migrated database in a folder of its own holding one season.
class SeasonDb {
 public:
  vc::Status open() {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5)));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    lib = TRY(q->create_library(ctx, "tv", "Shows", media_path)).id;
    vc::db::UpsertShowParams sp{.library_id = lib, .tmdb_id = 1, .title = "Show"};
    const auto show = TRY(q->upsert_show(ctx, sp));
    season = TRY(q->upsert_season(ctx, {.show_id = show.id, .number = 1, .name = "Season 1"}));
    return vc::ok();
  }
  vc::Status add_episode(int n, const std::string& path) {
    vc::db::UpsertMediaFileParams p;
    p.library_id = lib;
    p.path = path;
    p.size = 1;
    p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
    const auto f = TRY(q->upsert_media_file(ctx, p));
    const auto info = TRY(vc::probe::Prober().probe(ctx, path));
    TRY(q->exec(ctx, "UPDATE media_files SET probe = ? WHERE id = ?", TRY(vc::probe::encode(info)),
                f.id));
    vc::db::UpsertEpisodeParams ep{.season_id = season.id, .show_id = season.show_id, .number = n};
    ep.title = fmt::format("Episode {}", n);
    const auto e = TRY(q->upsert_episode(ctx, ep));
    return q->insert_episode_file(ctx, e.id, f.id);
  }
  explicit SeasonDb(std::string media) : media_path(std::move(media)) {}
  vc::Context ctx;
  vc::testing::TempDir dir;
  std::string media_path;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  int64_t lib = 0;
  vc::db::Season season;
};

void BM_SeasonOfTenHourEpisodesFromCold(benchmark::State& state) {
  static vc::testing::TempDir* media = new vc::testing::TempDir();
  for (int n = 1; n <= 11; ++n) {
    const std::string path = media->file(fmt::format("e{:02}.mka", n));
    if (!std::ifstream(path) && !make_episode(path, n)) {
      state.SkipWithError("could not make the episodes with ffmpeg");
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    SeasonDb db(media->path());
    auto fail = [&](const vc::Error& e) { state.SkipWithError(e.message().c_str()); };
    if (auto st = db.open(); !st) return fail(st.error());
    for (int n = 1; n <= 10; ++n)
      if (auto st = db.add_episode(n, media->file(fmt::format("e{:02}.mka", n))); !st)
        return fail(st.error());
    const std::string runs = db.dir.file("runs");
    const std::string wrapper = db.dir.file("ffmpeg");
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> " << runs << "\nexec ffmpeg \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    vc::events::Bus bus;
    vc::segments::DetectorOptions o;
    o.decoder = {.ffmpeg = wrapper, .nice = false};
    vc::segments::Detector d(*db.q, db.pool.get(), bus, std::move(o));
    state.ResumeTiming();
    if (auto st = d.run_once(db.ctx); !st) return fail(st.error());
    state.PauseTiming();
    auto count = [&] {
      std::ifstream in(runs);
      int k = 0;
      for (std::string l; std::getline(in, l);) ++k;
      return k;
    };
    const int cold = count();
    if (auto st = db.add_episode(11, media->file("e11.mka")); !st) return fail(st.error());
    if (auto st = d.run_once(db.ctx); !st) return fail(st.error());
    auto found = db.q->query_one<int64_t>(db.ctx, "SELECT COUNT(*) FROM media_segments");
    state.counters["cold_decodes"] = cold;
    state.counters["eleventh_decodes"] = count() - cold;
    state.counters["segments"] = static_cast<double>(found.value_or(-1));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SeasonOfTenHourEpisodesFromCold)
    ->Unit(benchmark::kSecond)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime();

// Three one-hour episodes with AAC sound (two in the smoke form), made once
// side by side (about a minute each) into a folder kept while the
// benchmark program runs.
const int kAacEpisodes = vc::bench::sized(3, 2);
const vc::testing::TempDir* aac_episodes() {
  static vc::testing::TempDir* dir = [] {
    auto* d = new vc::testing::TempDir();
    std::vector<std::future<bool>> made;
    for (int n = 1; n <= kAacEpisodes; ++n)
      made.push_back(std::async(std::launch::async, [d, n] {
        return make_episode(d->file(fmt::format("e{:02}.m4a", n)), n, true);
      }));
    bool all = true;
    for (auto& m : made) all = m.get() && all;
    return all ? d : (vc::testing::TempDir*)nullptr;
  }();
  return dir;
}

// FFmpeg alone decoding, one after the other, the windows detection reads:
// seconds, or the error.
vc::Result<double> decode_windows_alone(const vc::testing::TempDir& media) {
  const vc::segments::Decoder decoder;
  const int64_t duration = kEpisodeMs;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 1; n <= kAacEpisodes; ++n) {
    const std::string path = media.file(fmt::format("e{:02}.m4a", n));
    for (auto w : {vc::segments::intro_window(duration), vc::segments::credits_window(duration)}) {
      auto got = TRY(decoder.pcm(vc::Context{}, path, 0, w.start_ms, w.length_ms));
      benchmark::DoNotOptimize(got.data());
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_DetectionPerAacEpisode(benchmark::State& state) {
  const auto* media = aac_episodes();
  if (!media) return state.SkipWithError("could not make the episodes with ffmpeg");
  double detection = 0, alone = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SeasonDb db(media->path());
    auto fail = [&](const vc::Error& e) { state.SkipWithError(e.message().c_str()); };
    if (auto st = db.open(); !st) return fail(st.error());
    for (int n = 1; n <= kAacEpisodes; ++n)
      if (auto st = db.add_episode(n, media->file(fmt::format("e{:02}.m4a", n))); !st)
        return fail(st.error());
    vc::events::Bus bus;
    vc::segments::Detector d(*db.q, db.pool.get(), bus, {});
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (auto st = d.run_once(db.ctx); !st) return fail(st.error());
    detection += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    auto found = db.q->query_one<int64_t>(db.ctx, "SELECT COUNT(*) FROM media_segments");
    state.counters["segments"] = static_cast<double>(found.value_or(-1));
    // The reference, right after on the same machine.
    auto ref = decode_windows_alone(*media);
    if (!ref) return fail(ref.error());
    alone += *ref;
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["episodes"] = kAacEpisodes;
  state.counters["per_episode_s"] = detection / runs / kAacEpisodes;
  state.counters["decode_alone_s"] = alone / runs / kAacEpisodes;
  state.counters["ratio"] = alone > 0 ? detection / alone : 0;
}
BENCHMARK(BM_DetectionPerAacEpisode)
    ->Unit(benchmark::kSecond)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime();

// The reference alone: FFmpeg decoding the windows detection reads.
void BM_DecodeSameWindowsAlone(benchmark::State& state) {
  const auto* media = aac_episodes();
  if (!media) return state.SkipWithError("could not make the episodes with ffmpeg");
  for (auto _ : state)
    if (auto got = decode_windows_alone(*media); !got)
      return state.SkipWithError(got.error().message().c_str());
  state.counters["episodes"] = kAacEpisodes;
}
BENCHMARK(BM_DecodeSameWindowsAlone)
    ->Unit(benchmark::kSecond)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime();

}  // namespace

// Segment detection: the fingerprint of a ten-minute window, matching two
// such windows (unrelated and equal), and a season of ten one-hour episodes
// from cold, with an eleventh added afterwards (which decodes two windows).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "db/catalogue_test_db.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "segments/detector.h"
#include "segments/signal.h"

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

// One hour of sound: a cold open, the shared intro, a body and the shared
// credits; raw 8 kHz samples in Matroska, so making it costs little.
bool make_episode(const std::string& path, int n) {
  const std::string graph = fmt::format(
      "anoisesrc=d=60:seed={0}:a=0.3:r=8000[a0];anoisesrc=d=40:c=pink:seed=1000:a=0.3:r=8000[a1];"
      "anullsrc=r=8000:cl=mono,atrim=end=0.5[a2];anoisesrc=d=3439.5:seed={1}:a=0.3:r=8000[a3];"
      "anoisesrc=d=60:c=brown:seed=2000:a=0.5:r=8000[a4];"
      "[a0][a1][a2][a3][a4]concat=n=5:v=0:a=1,aformat=sample_fmts=s16:channel_layouts=mono",
      100 + n, 200 + n);
  return vc::ffexec::command(
             vc::Context{}, "ffmpeg",
             vc::ffexec::ffmpeg_args({"-filter_complex", graph, "-c:a", "pcm_s16le", "-y", path}))
      ->run()
      .has_value();
}

class SeasonDb : public vc::db::testing::CatalogueDb {
 public:
  void TestBody() override {}
  using CatalogueDb::SetUp;
  using CatalogueDb::TearDown;
  vc::Context& ctx() { return ctx_; }
  vc::db::Queries& q() { return *q_; }
  vc::db::Pool& pool() { return *pool_; }
  int64_t add_library(const std::string& path) { return library("tv", path); }
  vc::db::Season add_season(int64_t lib) { return season(show(lib, 1, "Show").id, 1); }
  int64_t add_episode(int64_t lib, const vc::db::Season& s, int n, const std::string& path) {
    const int64_t id = file(lib, path).id;
    auto info = vc::probe::Prober().probe(ctx_, path);
    if (!info) return 0;
    (void)q_->exec(ctx_, "UPDATE media_files SET probe = ? WHERE id = ?", *vc::probe::encode(*info),
                   id);
    link_episode(episode(s, n).id, id);
    return id;
  }
  vc::testing::TempDir& dir() { return dir_; }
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
    SeasonDb db;
    db.SetUp();
    const int64_t lib = db.add_library(media->path());
    const auto season = db.add_season(lib);
    for (int n = 1; n <= 10; ++n)
      db.add_episode(lib, season, n, media->file(fmt::format("e{:02}.mka", n)));
    const std::string runs = db.dir().file("runs");
    const std::string wrapper = db.dir().file("ffmpeg");
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> " << runs << "\nexec ffmpeg \"$@\"\n";
    (void)std::system(fmt::format("chmod +x {}", wrapper).c_str());
    vc::events::Bus bus;
    vc::segments::DetectorOptions o;
    o.decoder = {.ffmpeg = wrapper, .nice = false};
    o.log = vc::log::Logger(nullptr);
    vc::segments::Detector d(db.q(), &db.pool(), bus, std::move(o));
    state.ResumeTiming();
    if (auto st = d.run_once(db.ctx()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.PauseTiming();
    auto count = [&] {
      std::ifstream in(runs);
      int k = 0;
      for (std::string l; std::getline(in, l);) ++k;
      return k;
    };
    const int cold = count();
    db.add_episode(lib, season, 11, media->file("e11.mka"));
    if (auto st = d.run_once(db.ctx()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.counters["cold_decodes"] = cold;
    state.counters["eleventh_decodes"] = count() - cold;
    db.TearDown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SeasonOfTenHourEpisodesFromCold)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

// Costs of custom posters: serving one the image cache already holds (goal:
// at most 1 ms at the median: an existence test and a file answer, no lock,
// no database), saving a 20 MiB 6000 × 4000 JPEG upload (goal: at most
// 1.5 s and 400 MB peak resident; the peak is the process's, input
// included, as the counter "peak_MB"), and the w342 copy of a stored
// 2000 × 3000 picture (goal: at most 60 ms).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>
#include <string>

#include "api/frame/router.h"
#include "api/testing_http.h"
#include "artwork/store.h"
#include "artwork/test_pictures.h"
#include "images/cache.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

namespace artwork = vc::artwork;

double peak_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A photograph-like 6000 × 4000 JPEG near the 20 MiB cap: smooth colour
// with fine noise, which JPEG keeps at quality 90.
const std::string& big_upload() {
  static const std::string bytes = [] {
    std::mt19937 rng(7);
    artwork::Picture p = artwork::testing::painted(6000, 4000, 3, [&](int x, int y, uint8_t* px) {
      const int n = static_cast<int>(rng() % 160);
      px[0] = static_cast<uint8_t>((x / 24 + n) & 0xFF);
      px[1] = static_cast<uint8_t>((y / 16 + n) & 0xFF);
      px[2] = static_cast<uint8_t>(((x + y) / 40 + n) & 0xFF);
    });
    return artwork::testing::jpeg(p);
  }();
  return bytes;
}

void BM_ArtworkSaveLargeJpeg(benchmark::State& state) {
  const std::string& upload = big_upload();
  if (static_cast<int64_t>(upload.size()) > artwork::kMaxBytes)
    state.SkipWithError("the test picture is over the cap");
  vc::testing::TempDir tmp;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(tmp.file("artwork"));
    artwork::Store store({.dir = tmp.file("artwork")});
    state.ResumeTiming();
    auto name = store.save(upload);
    if (!name) state.SkipWithError(name.error().message().c_str());
  }
  state.counters["input_MiB"] = static_cast<double>(upload.size()) / (1 << 20);
  state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_ArtworkSaveLargeJpeg)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5));

struct StoredPoster {
  vc::testing::TempDir tmp;
  artwork::Store store{{.dir = tmp.file("artwork")}};
  std::string name;
  StoredPoster() {
    std::mt19937 rng(3);
    auto saved = store.save(artwork::testing::jpeg(
        artwork::testing::painted(2000, 3000, 3, [&](int x, int y, uint8_t* px) {
          px[0] = static_cast<uint8_t>(x / 8 + rng() % 16);
          px[1] = static_cast<uint8_t>(y / 12);
          px[2] = static_cast<uint8_t>((x + y) / 20);
        })));
    name = saved.value_or("");
  }
};

void BM_ArtworkScaledW342(benchmark::State& state) {
  StoredPoster p;
  if (p.name.empty()) state.SkipWithError("could not store the poster");
  const std::string target = p.tmp.file("images/w342/" + p.name);
  for (auto _ : state) {
    auto st = p.store.scaled(p.name, 342, target);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_ArtworkScaledW342)->Unit(benchmark::kMillisecond);

void BM_ArtworkCachedCustomPoster(benchmark::State& state) {
  StoredPoster p;
  // Nothing listens here: only custom pictures can be answered.
  vc::images::Cache cache({.dir = p.tmp.file("images"), .base_url = "http://127.0.0.1:9/t/p"});
  cache.with_custom(&p.store);
  vc::api::Router router;
  router.handle("GET", "/api/images/{size}/{file}", cache.handler());
  const std::string target = "/api/images/w342/" + p.name;
  auto get = [&] {
    return vc::api::testing::run(
               [&](vc::http::Request& r, vc::http::ResponseWriter& w) { router.serve(r, w); },
               {.target = target})
        .status;
  };
  if (get() != 200) state.SkipWithError("the custom poster was not served");
  for (auto _ : state) benchmark::DoNotOptimize(get());
}
BENCHMARK(BM_ArtworkCachedCustomPoster)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("p50",
                        [](const std::vector<double>& v) {
                          std::vector<double> s = v;
                          std::sort(s.begin(), s.end());
                          return s[s.size() / 2];
                        })
    ->Repetitions(vc::bench::repetitions(5));

}  // namespace

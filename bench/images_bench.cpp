// Costs of the picture cache on a hit: the whole answer of a cached poster
// through the handler (existence test, open, static file answer), and the
// same with a Range. A hit takes no lock and never reaches the network.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "api/frame/router.h"
#include "api/testing_http.h"
#include "base/io.h"
#include "images/cache.h"
#include "testing/testing.h"

namespace {

struct CachedPoster {
  vc::testing::TempDir tmp;
  // Nothing listens here: a miss would fail, so every answer is a hit.
  vc::images::Cache cache{{.dir = tmp.file("images"), .base_url = "http://127.0.0.1:9/t/p"}};
  vc::api::Router router;

  CachedPoster() {
    std::filesystem::create_directories(tmp.file("images/w342"));
    (void)vc::io::write_file_atomic(tmp.file("images/w342/poster.jpg"), std::string(40000, 'p'));
    router.handle("GET", "/api/images/{size}/{file}", cache.handler());
  }
  int get(std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto sent = vc::api::testing::run(
        [this](vc::http::Request& r, vc::http::ResponseWriter& w) { router.serve(r, w); },
        {.target = "/api/images/w342/poster.jpg", .headers = std::move(headers)});
    return sent.status;
  }
};

void BM_ImageCacheHit(benchmark::State& state) {
  CachedPoster p;
  if (p.get() != 200) state.SkipWithError("the cached poster was not served");
  for (auto _ : state) benchmark::DoNotOptimize(p.get());
}
BENCHMARK(BM_ImageCacheHit);

void BM_ImageCacheHitRange(benchmark::State& state) {
  CachedPoster p;
  if (p.get({{"Range", "bytes=100-4195"}}) != 206) state.SkipWithError("no range answer");
  for (auto _ : state) benchmark::DoNotOptimize(p.get({{"Range", "bytes=100-4195"}}));
}
BENCHMARK(BM_ImageCacheHitRange);

}  // namespace

// Costs of the HTTP layer's per-request pieces that run off the socket:
// taking a target apart, answering a range, compressing a JSON listing.
#include <benchmark/benchmark.h>

#include "http/compress.h"
#include "http/content.h"
#include "http/http.h"

namespace {

// Times request parsing, range serving and gzip in memory, on fixed input prepared before each
// loop and with a fresh request or response recorder in every pass.
void BM_RequestTarget(benchmark::State& state) {
  vc::http::Headers h;
  h.add("Host", "media.local:8096");
  h.add("Accept", "application/json");
  h.add("Authorization", "Bearer 0123456789abcdef");
  for (auto _ : state) {
    vc::http::Request req("GET", "/api/movies/42/cast?limit=20&offset=40&sort=title+asc", h);
    benchmark::DoNotOptimize(req.query().get("sort"));
  }
}
BENCHMARK(BM_RequestTarget);

void BM_ServeRange(benchmark::State& state) {
  vc::http::StringSource src(std::string(1 << 20, 'v'));
  vc::http::Headers h;
  // Both ends of a byte range are inclusive, so this asks for 589823 - 524288 + 1 = 65536 bytes,
  // starting halfway into the 1 MiB source.
  h.add("Range", "bytes=524288-589823");
  vc::http::Request req("GET", "/api/playback/1/stream", h);
  for (auto _ : state) {
    vc::http::ResponseRecorder w;
    auto st = vc::http::serve_content(req, w, src, {"video/mp4", "\"abc\"", {}});
    benchmark::DoNotOptimize(st);
  }
  // Must change together with the Range header above, or the reported throughput is wrong.
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_ServeRange);

void BM_GzipJsonListing(benchmark::State& state) {
  std::string body = "[";
  for (int i = 0; i < 500; ++i)
    body += R"({"id":)" + std::to_string(i) + R"(,"title":"A title number )" + std::to_string(i) +
            R"(","year":1999,"genres":["Drama","Comedy"]},)";
  // Overwrites the comma after the last object, which relies on the loop having added at least
  // one.
  body.back() = ']';
  vc::http::Request req("GET", "/api/home");
  static const std::string kJson[] = {"application/json"};
  for (auto _ : state) {
    vc::http::ResponseRecorder w;
    w.headers().set("Content-Type", "application/json");
    vc::http::CompressWriter cw(req, w, {vc::http::Encoding::Gzip, 5, kJson});
    (void)cw.write(body);
    (void)cw.finish();
    benchmark::DoNotOptimize(w.body().size());
  }
  // Counts the JSON before compression, so the rate is input consumed and not gzip output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_GzipJsonListing);

}  // namespace

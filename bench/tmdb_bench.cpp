// Costs on the TMDB request path that every caller pays: building a query,
// reading a name into search rounds, and taking a rate-limit token.
#include <benchmark/benchmark.h>

#include <limits>

#include "metadata/candidates.h"
#include "tmdb/client.h"

namespace {

void BM_TmdbEncodeQuery(benchmark::State& state) {
  const vc::tmdb::Params params = {{"api_key", {"0123456789abcdef0123456789abcdef"}},
                                   {"include_adult", {"false"}},
                                   {"query", {"Harry Potter & the Goblet of Fire"}},
                                   {"year", {"2005"}}};
  for (auto _ : state) benchmark::DoNotOptimize(vc::tmdb::encode_query(params));
}
BENCHMARK(BM_TmdbEncodeQuery);

void BM_CandidateNames(benchmark::State& state) {
  const vc::parser::Guess guess{.title = "The Office and Friends US",
                                .year = 2005,
                                .file_title = "The Office",
                                .file_year = 2006};
  for (auto _ : state) benchmark::DoNotOptimize(vc::metadata::names("tv", guess));
}
BENCHMARK(BM_CandidateNames);

// A bucket that never runs dry: the cost of the lock and the refill sum alone.
void BM_TokenBucketToken(benchmark::State& state) {
  vc::httpx::TokenBucket limiter(std::numeric_limits<double>::max() / 4, 1 << 30);
  vc::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(limiter.wait(ctx));
}
BENCHMARK(BM_TokenBucketToken);

}  // namespace

// Costs of the keyed cache: hits, misses and writes that evict.
#include <benchmark/benchmark.h>

#include <string>

#include "memo/memo.h"

namespace {

// The map holds exactly the keys 0 to 9999. The step 7919 shares no factor with 10000, so k visits
// every key (0, 7919, 5838, ...) before repeating.
void BM_MapGetHit(benchmark::State& state) {
  vc::memo::Map<int64_t, int64_t> m(std::chrono::minutes(10), 10000);
  for (int64_t i = 0; i < 10000; ++i) m.set(i, i);
  int64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m.get(k));
    k = (k + 7919) % 10000;
  }
}
BENCHMARK(BM_MapGetHit);

// Nothing is ever stored, so each lookup misses.
void BM_MapGetMiss(benchmark::State& state) {
  vc::memo::Map<int64_t, int64_t> m(std::chrono::minutes(10), 10000);
  int64_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.get(++k));
}
BENCHMARK(BM_MapGetMiss);

void BM_MapPutEvicting(benchmark::State& state) {
  // A full map: every new key evicts the oldest.
  vc::memo::Map<int64_t, int64_t> m(std::chrono::minutes(10), 1000);
  // The first 1,000 writes only fill the map; evictions start with key 1001.
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    m.set(k, k);
  }
}
BENCHMARK(BM_MapPutEvicting);

void BM_MapPutTextKeys(benchmark::State& state) {
  vc::memo::Map<std::string, int64_t> m(std::chrono::minutes(10), 2000);
  // Built beforehand to keep string formatting out of the timing. 4096 is a power of two, so the
  // mask wraps the index.
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back("search:movie:title number " + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) m.set(keys[i++ & 4095], 1);
}
BENCHMARK(BM_MapPutTextKeys);

}  // namespace

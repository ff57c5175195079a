// Argon2id at the parameters of every new hash (64 MiB, 3 passes, 2 lanes):
// what one account creation or password sign-in costs in processor time.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "auth/password.h"

namespace {

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) {
    auto hash = vc::auth::hash_password("correct horse battery");
    if (!hash) std::abort();
    benchmark::DoNotOptimize(*hash);
  }
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  auto hash = vc::auth::hash_password("correct horse battery");
  if (!hash) std::abort();
  for (auto _ : state)
    benchmark::DoNotOptimize(vc::auth::verify_password(*hash, "correct horse battery"));
}
// Two threads: the most the sign-in admission lets run at once, which bounds
// password checks server-wide to about 2 / (one check's time) a second.
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

// The recorder's tuner plan: 2,000 padded intervals over 4 sources of 4
// tuners, a day of overlapping recordings on 12 channels each (target
// 5 ms a plan).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "dvr/planner.h"

namespace {

void BM_DvrPlan(benchmark::State& state) {
  std::vector<vc::dvr::Interval> intervals;
  const vc::Time day = vc::Time::from_civil(2026, 3, 5, 0, 0);
  for (int i = 0; i < 2000; ++i) {
    const vc::Time start = day.add(std::chrono::minutes((i * 37) % (24 * 60)));
    intervals.push_back({.id = fmt::format("r{:05}", i),
                         .source = fmt::format("s{}", i % 4),
                         .channel = fmt::format("c{}", (i / 4) % 12),
                         .start = start,
                         .end = start.add(std::chrono::minutes(30 + (i % 4) * 15)),
                         .priority = i * 7919 % 2000,
                         .running = i % 97 == 0});
  }
  const vc::dvr::Capacity capacity = {{"s0", 4}, {"s1", 4}, {"s2", 4}, {"s3", 4}};
  for (auto _ : state) benchmark::DoNotOptimize(vc::dvr::plan(intervals, capacity));
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_DvrPlan)->Unit(benchmark::kMillisecond);

}  // namespace

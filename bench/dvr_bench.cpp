// The recorder's tuner plan: 2,000 padded intervals over 4 sources of 4
// tuners, a day of overlapping recordings on 12 channels each (target
// 5 ms a plan), and naming a recording among many clashes.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "dvr/naming.h"
#include "dvr/planner.h"
#include "testing/testing.h"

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

namespace {

// Naming a recording whose first 999 names are taken on disk: 1,000
// candidates of two lookups and one indexed row read each (target 100 ms).
void BM_DvrNameWith999Clashes(benchmark::State& state) {
  using namespace std::chrono_literals;
  vc::log::set_default(vc::log::Logger(nullptr));
  vc::testing::TempDir dir;
  auto pool = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
  if (!pool || !vc::db::migrate(vc::Context{}, **pool)) {
    state.SkipWithError("no database");
    return;
  }
  const vc::db::Queries q(**pool);
  const std::string root = dir.file("TV");
  const std::string folder = root + "/Late News";
  std::filesystem::create_directories(folder);
  const std::string base = folder + "/Late News - 2026-03-05 22.00";
  std::ofstream(base + ".ts") << "x";
  for (int n = 2; n <= 999; ++n) std::ofstream(fmt::format("{} ({}).ts", base, n)) << "x";
  vc::dvr::Record r;
  r.rec.title = "Late News";
  r.rec.start = vc::Time::from_civil(2026, 3, 5, 22, 0);
  for (auto _ : state) {
    auto p = vc::dvr::recording_path(vc::Context{}, q, root, r);
    if (!p || !p->ends_with("(1000).ts")) state.SkipWithError("unexpected name");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DvrNameWith999Clashes)->Unit(benchmark::kMillisecond);

}  // namespace

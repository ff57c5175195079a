// The recorder's tuner plan: 2,000 padded intervals over 4 sources of 4
// tuners, a day of overlapping recordings on 12 channels each (target
// 5 ms a plan), naming a recording among many clashes, and a pass of the
// recorder.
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
#include "dvr/service.h"
#include "livetv/service.h"
#include "settings/store.h"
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

namespace {

// One recorder pass over 2,000 upcoming recordings while 4 capture
// (target 20 ms). The tuner never answers, so the captures hold their
// files open and wait to retry; each pass checkpoints them.
struct PassFixture {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::livetv::Service> live;
  std::unique_ptr<vc::dvr::Service> dvr;
  vc::testing::FakeClock clock{vc::Time::from_civil(2026, 3, 5, 18, 0)};
  std::string error;

  PassFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  ~PassFixture() {
    if (dvr) dvr->close();
  }

  vc::Status build(const vc::Context& ctx) {
    using namespace std::chrono_literals;
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    live = std::make_unique<vc::livetv::Service>(
        *q, *store,
        [](std::string_view) -> vc::Result<vc::tuner::Client> {
          return vc::fail(vc::Error::internal("no tuner here"));
        },
        clock);
    const std::string tv = dir.file("TV");
    std::filesystem::create_directories(tv);
    const auto lib = TRY(q->create_library(ctx, "tv", "TV", tv));
    dvr = TRY(vc::dvr::Service::create(
        *q, *store, *live,
        {.clock = &clock,
         .free_bytes = [](const std::string&) -> vc::Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> vc::Result<uint64_t> {
           return uint64_t{1} << 50;
         }}));
    vc::dvr::Settings s;
    s.enabled = true;
    s.access = "everyone";
    s.tv_library_id = lib.id;
    s.tv_path = tv;
    TRY(dvr->set_settings(ctx, s));
    for (int i = 0; i < 2004; ++i) {
      vc::dvr::Record r;
      r.rec.id = fmt::format("r{:05}", i);
      r.rec.source_id = "src";
      r.rec.channel_id = fmt::format("ch{}", i % 24);
      r.rec.title = fmt::format("Show {}", i);
      // The first four start now and capture; the rest come later.
      r.rec.start = i < 4 ? clock.now() : clock.now().add(std::chrono::hours(2 + i % 200));
      r.rec.end = r.rec.start.add(std::chrono::minutes(30));
      r.rec.state = "scheduled";
      TRY(q->put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
    }
    dvr->tick(ctx, clock.now());
    if (dvr->active() != 4) return vc::fail(vc::Error::internal("the captures did not start"));
    return vc::ok();
  }
};

void BM_DvrPassOver2000Pending(benchmark::State& state) {
  PassFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(f.dvr->tick(ctx, f.clock.now()));
}
BENCHMARK(BM_DvrPassOver2000Pending)->Unit(benchmark::kMillisecond);

}  // namespace

// The upload limiter on the real clock: what a non-enforcing limiter costs
// per 16 KiB chunk, how closely flows keep to their shares, and how soon a
// waiting writer continues after a policy change. Figures are counters:
// delivered rates in Mb/s and their error against the share, in percent.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "smoke.h"
#include "upload/limiter.h"

namespace {

using namespace std::chrono_literals;
using vc::upload::FlowKind;
using vc::upload::Limiter;

constexpr size_t kChunk = vc::upload::kChunkBytes;

void BM_UploadNotEnforcingChunk(benchmark::State& state) {
  auto l = Limiter::New(8000000, false, vc::system_clock());
  auto ticket = l->join("address:203.0.113.7:/api/files/1", FlowKind::View);
  const vc::Context ctx;
  for (auto _ : state) {
    benchmark::DoNotOptimize(l->take(ctx, ticket.key(), kChunk));
    l->record(kChunk);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_UploadNotEnforcingChunk);

// Runs one writer per flow for the given time and gives each flow's bytes.
std::vector<int64_t> run_flows(Limiter& l, const std::vector<FlowKind>& kinds,
                               std::chrono::milliseconds for_how_long) {
  std::vector<vc::upload::FlowTicket> tickets;
  for (size_t i = 0; i < kinds.size(); ++i)
    tickets.push_back(l.join("flow:" + std::to_string(i), kinds[i]));
  std::vector<int64_t> bytes(kinds.size());
  vc::CancelSource stop(vc::Context{}, for_how_long);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < kinds.size(); ++i) {
    writers.emplace_back([&, i] {
      while (l.take(stop.context(), tickets[i].key(), kChunk)) bytes[i] += kChunk;
    });
  }
  for (auto& t : writers) t.join();
  return bytes;
}

double mbps(int64_t bytes, std::chrono::milliseconds d) {
  return static_cast<double>(bytes) * 8 / (static_cast<double>(d.count()) / 1000) / 1e6;
}

// One flow at 8 Mb/s: 10 s should carry 10 MB (less the first burst).
void BM_UploadOneFlow(benchmark::State& state) {
  const auto d = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    auto l = Limiter::New(8000000, true, vc::system_clock());
    auto bytes = run_flows(*l, {FlowKind::View}, d);
    const double want = 1e6 * static_cast<double>(d.count()) / 1000 + vc::upload::kBucketBytes;
    state.counters["MB"] = static_cast<double>(bytes[0]) / 1e6;
    state.counters["error_pct"] = (static_cast<double>(bytes[0]) - want) / want * 100;
  }
}
BENCHMARK(BM_UploadOneFlow)
    ->Arg(10000)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Two viewers and a download under 10 Mb/s: 4.5, 4.5 and 1 Mb/s.
void BM_UploadShares(benchmark::State& state) {
  const auto d = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    auto l = Limiter::New(10000000, true, vc::system_clock());
    auto bytes = run_flows(*l, {FlowKind::View, FlowKind::View, FlowKind::Download}, d);
    state.counters["view1_Mbps"] = mbps(bytes[0], d);
    state.counters["view2_Mbps"] = mbps(bytes[1], d);
    state.counters["download_Mbps"] = mbps(bytes[2], d);
  }
}
BENCHMARK(BM_UploadShares)
    ->Arg(5000)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// 64 viewers under 400 Mb/s in all.
void BM_UploadManyFlows(benchmark::State& state) {
  const auto d = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    auto l = Limiter::New(400000000, true, vc::system_clock());
    auto bytes = run_flows(*l, std::vector<FlowKind>(64, FlowKind::View), d);
    int64_t total = 0;
    for (int64_t b : bytes) total += b;
    state.counters["total_Mbps"] = mbps(total, d);
    state.counters["error_pct"] = (mbps(total, d) - 400) / 400 * 100;
  }
}
BENCHMARK(BM_UploadManyFlows)
    ->Arg(5000)
    ->Iterations(vc::bench::iterations(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// From Update to the waiting writer going on.
void BM_UploadWakeAfterUpdate(benchmark::State& state) {
  auto l = Limiter::New(8000, true, vc::system_clock());  // 1 kB/s: every wait is long
  auto ticket = l->join("a", FlowKind::View);
  const vc::Context ctx;
  double worst_us = 0;
  for (auto _ : state) {
    state.PauseTiming();
    l->update(8000, true);
    (void)l->take(ctx, "a", kChunk);
    (void)l->take(ctx, "a", kChunk);
    std::atomic<int64_t> woke{0};
    std::thread waiter([&] {
      (void)l->take(ctx, "a", kChunk);
      woke = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // Let it settle into its wait.
    std::this_thread::sleep_for(5ms);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    l->update(8000, false);
    waiter.join();
    const auto woke_at =
        std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(woke.load()));
    worst_us = std::max(worst_us, std::chrono::duration<double, std::micro>(woke_at - t0).count());
  }
  state.counters["worst_wake_us"] = worst_us;
}
BENCHMARK(BM_UploadWakeAfterUpdate)
    ->Iterations(vc::bench::iterations(50))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

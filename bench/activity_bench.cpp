// The activity tracker's per-request work: add_bytes runs for every 256 KiB
// sent on every stream (goal: at most 200 ns), heartbeat for every player
// report, from many request threads at once (goal: at most 5 µs mean with
// 15 threads).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "activity/tracker.h"

namespace {

using vc::activity::Beat;
using vc::activity::PlayStart;
using vc::activity::Tracker;

constexpr int kPlays = 200;

// One memory-only tracker (no database, no bus) with kPlays live plays,
// shared by every benchmark thread.
struct LivePlays {
  Tracker tracker{vc::activity::TrackerOptions{}};
  std::vector<std::string> ids;
  LivePlays() {
    for (int i = 0; i < kPlays; ++i) {
      auto id = tracker.begin(vc::Context::background(), PlayStart{.user_id = i + 1, .file_id = 7});
      ids.push_back(id.value_or(""));
    }
  }
};

LivePlays& live_plays() {
  static LivePlays p;
  return p;
}

void BM_ActivityAddBytes(benchmark::State& state) {
  LivePlays& p = live_plays();
  const std::string& id = p.ids[static_cast<size_t>(state.thread_index()) % kPlays];
  for (auto _ : state) benchmark::DoNotOptimize(p.tracker.add_bytes(id, 262144));
}
BENCHMARK(BM_ActivityAddBytes);

void BM_ActivityHeartbeat(benchmark::State& state) {
  LivePlays& p = live_plays();
  const int i = state.thread_index() % kPlays;
  const std::string& id = p.ids[static_cast<size_t>(i)];
  int64_t pos = 0;
  for (auto _ : state) {
    pos += 10000;
    auto d = p.tracker.heartbeat(vc::Context::background(), id, i + 1, 7,
                                 Beat{.position_ms = pos, .state = "playing"});
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ActivityHeartbeat)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace

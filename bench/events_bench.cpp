// Cost of one publish on the event bus, by the number of subscribers.
#include <benchmark/benchmark.h>

#include <vector>

#include "events/events.h"

namespace {

void BM_BusPublish(benchmark::State& state) {
  vc::events::Bus bus;
  std::vector<vc::events::Subscription> subs;
  for (int64_t i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
  const vc::json::value payload = vc::json::object{{"libraryId", 3}};
  size_t n = 0;
  for (auto _ : state) {
    bus.publish(vc::events::kLibraryChanged, payload);
    if (++n % vc::events::kQueueSize == 0) {
      // Readers keep up: empty the queues outside the measured time, so every
      // publish is a real hand-over rather than a drop.
      state.PauseTiming();
      for (auto& s : subs)
        while (s.try_next()) {
        }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusPublish)->Arg(0)->Arg(1)->Arg(64);

void BM_BusPublishFiltered(benchmark::State& state) {
  // Event-stream clients whose filters reject the topic: one filter call each.
  vc::events::Bus bus;
  std::vector<vc::events::Subscription> subs;
  for (int64_t i = 0; i < state.range(0); ++i)
    subs.push_back(
        bus.stream([](const vc::events::Event& e) { return e.type == vc::events::kWatchChanged; }));
  for (auto _ : state) bus.publish(vc::events::kLibraryChanged);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BusPublishFiltered)->Arg(64);

}  // namespace

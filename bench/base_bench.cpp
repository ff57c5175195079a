// Costs of the vocabulary every request pays for: time text and JSON records.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/time.h"

namespace {

struct Card {
  int64_t id = 0;
  std::string title;
  std::optional<int64_t> year;
  std::vector<std::string> genres;
};
BOOST_DESCRIBE_STRUCT(Card, (), (id, title, year, genres))

void BM_FormatTimeText(benchmark::State& state) {
  vc::Time t = vc::Time::from_civil(2026, 3, 5, 7, 8, 9, 123'456'789);
  for (auto _ : state) benchmark::DoNotOptimize(vc::format_rfc3339_milli(t));
}
BENCHMARK(BM_FormatTimeText);

void BM_ParseTimeText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vc::parse_rfc3339("2026-03-05T07:08:09.123Z"));
}
BENCHMARK(BM_ParseTimeText);

void BM_EncodeRecords(benchmark::State& state) {
  std::vector<Card> cards(100, Card{42, "The Long Title of a Film", 1999, {"Drama", "Crime"}});
  for (auto _ : state) benchmark::DoNotOptimize(vc::json::encode(cards));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_EncodeRecords);

}  // namespace

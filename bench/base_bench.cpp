// Costs of the vocabulary every request pays for: time text, JSON records
// and the request's log line.
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "base/log.h"
#include "base/log_handlers.h"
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

// A handler that takes every record and keeps nothing: what logging costs
// before any line is made.
class Discard final : public vc::log::Handler {
 public:
  bool enabled(int) const override { return true; }
  void handle(const vc::log::Record& r) override { benchmark::DoNotOptimize(r.attrs.size()); }
};

// The request line's record as the request logger makes it, through the
// logger to a handler (arg 0: one that discards it; arg 1: the text line
// into a writer that keeps nothing; arg 2: the text line through the
// buffered writer into /dev/null, the server's own path).
void BM_RequestLine(benchmark::State& state) {
  class Nothing final : public vc::io::Writer {
   public:
    vc::Status write(std::string_view data) override {
      benchmark::DoNotOptimize(data.data());
      return vc::ok();
    }
  };
  const vc::log::Logger loggers[3] = {
      vc::log::Logger(std::make_shared<Discard>()),
      vc::log::new_logger("info", "text", std::make_shared<Nothing>()),
      vc::log::new_logger("info", "text",
                          std::make_shared<vc::log::BufferedLines>(std::make_shared<Nothing>()))};
  const vc::log::Logger& log = loggers[state.range(0)];
  const std::string method = "GET", path = "/api/health", id = "1a2b3c4d-000042";
  for (auto _ : state)
    log.info("http", {{"method", std::string_view(method)},
                      {"path", std::string_view(path)},
                      {"ip", std::string("127.0.0.1")},
                      {"status", 200},
                      {"bytes", uint64_t{15}},
                      {"dur", vc::Duration(std::chrono::microseconds(52))},
                      {"req_id", std::string(id)}});
}
BENCHMARK(BM_RequestLine)->ArgName("to")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

// The API frame's cost per request: the whole middleware chain, routing
// among many routes, decoding and validating a JSON body, encoding the
// answer.
#include <benchmark/benchmark.h>

#include "api/codec.h"
#include "api/frame.h"
#include "api/testing_http.h"

namespace {

struct BenchItem {
  std::string name;
  int64_t size = 0;
  std::vector<std::string> tags;
  static constexpr vc::api::FieldRule api_fields[] = {
      {.member = "name", .min_length = 1, .max_length = 100},
      {.member = "size", .minimum = 0, .maximum = 1000000},
      {.member = "tags", .max_items = 50},
  };
};
BOOST_DESCRIBE_STRUCT(BenchItem, (), (name, size, tags))

struct BenchInput {
  int64_t id = 0;
  BenchItem body;
  static constexpr vc::api::FieldRule api_fields[] = {{.member = "id", .in = vc::api::In::Path}};
};
BOOST_DESCRIBE_STRUCT(BenchInput, (), (id, body))

// The request log goes nowhere: the benchmark measures the frame.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

vc::api::Frame& bench_frame() {
  static vc::api::Frame f = [] {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    vc::api::Frame frame = vc::api::New(vc::api::version_only("bench"));
    // As many routes as the finished API will have.
    for (int i = 0; i < 500; ++i) {
      std::string area = "/api/area" + std::to_string(i % 50);
      frame.api->op<BenchInput, BenchItem>(
          {.method = "PUT",
           .path = area + "/items" + std::to_string(i) + "/{id}",
           .id = "putItem" + std::to_string(i)},
          [](vc::api::Call&, const BenchInput& in) -> vc::Result<BenchItem> { return in.body; });
    }
    return frame;
  }();
  return f;
}

void BM_ApiValidatedPut(benchmark::State& state) {
  auto& f = bench_frame();
  auto h = f.router->handler();
  vc::api::testing::TestRequest treq{
      .method = "PUT",
      .target = "/api/area49/items499/12",
      .headers = {{"Accept-Encoding", "gzip"}},
      .body = R"({"name":"a title of some length","size":4242,"tags":["one","two","three"]})"};
  for (auto _ : state) {
    auto sent = vc::api::testing::run(h, treq);
    benchmark::DoNotOptimize(sent.status);
  }
}
BENCHMARK(BM_ApiValidatedPut);

void BM_ApiGetServer(benchmark::State& state) {
  auto& f = bench_frame();
  auto h = f.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(h, {.target = "/api/server"});
    benchmark::DoNotOptimize(sent.status);
  }
}
BENCHMARK(BM_ApiGetServer);

}  // namespace

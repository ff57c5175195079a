// The API frame's cost per request: the whole middleware chain, routing
// among many routes, decoding and validating a JSON body, encoding the
// answer; and what signing in adds to a request (a session cookie, a bearer
// token, a media token) among 10,000 stored sessions, against the same
// request to a public route.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "access/service.h"
#include "api/frame.h"
#include "api/frame/codec.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "base/log_handlers.h"
#include "crypto/crypto.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "testing/testing.h"

#include "bench_server.h"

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

// 10,000 live sessions of 50 people, a frame with the sign-in link, and a
// media route reachable both signed in and (the baseline) publicly.
struct SignedInFrame {
  static constexpr int kSessions = 10000;
  static constexpr int kMediaTokens = 1000;
  vc::bench::BenchServer bench;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  std::shared_ptr<vc::auth::Service> service;
  vc::api::Frame frame;
  std::vector<std::string> tokens;
  std::vector<std::string> media_tokens;

  SignedInFrame() {
    using namespace std::chrono_literals;
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    q = &bench.server.queries();
    const std::string expires = vc::db::format_time(vc::Time::now().add(24h * 30));
    (void)q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (int u = 0; u < 50; ++u) TRY(tx.create_user(ctx, fmt::format("person{}", u), "x", false));
      for (int i = 0; i < kSessions; ++i) {
        std::string token = vc::crypto::hex_encode(TRY(vc::crypto::random_bytes(32)));
        vc::db::CreateSessionParams p;
        p.token_hash = vc::crypto::sha256_hex(token);
        p.public_id = fmt::format("{:016x}", i);
        p.user_id = i % 50 + 1;
        p.kind = i % 2 ? "device" : "browser";
        p.expires_at = expires;
        // Seen just now from the benchmark's address: no request renews.
        p.last_ip = "127.0.0.1";
        TRY(tx.create_session(ctx, p));
        tokens.push_back(std::move(token));
      }
      return vc::ok();
    });
    service =
        std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    for (int i = 0; i < kMediaTokens; ++i) {
      auto t = service->issue_media_token(ctx, tokens[static_cast<size_t>(i) * 7 % kSessions]);
      if (t) media_tokens.push_back(t->token);
    }
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = service;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(service);
    d.access = limits.get();
    frame = vc::api::New(std::move(d));
    auto answer = [](vc::http::Request&, vc::http::ResponseWriter& w) { (void)w.write("ok"); };
    frame.router->handle("GET", "/api/items/{id}/stream", {.media = true}, answer);
    frame.router->handle("GET", "/api/open/{id}/stream",
                         {.access = vc::api::Access::Public, .media = true}, answer);
  }
};

SignedInFrame& signed_in_frame() {
  static SignedInFrame f;
  return f;
}

enum class Credential { None, Cookie, Bearer, MediaToken };

void BM_ApiSignIn(benchmark::State& state) {
  auto& f = signed_in_frame();
  auto h = f.frame.router->handler();
  const auto kind = static_cast<Credential>(state.range(0));
  if (kind != Credential::None && (f.tokens.size() != SignedInFrame::kSessions ||
                                   f.media_tokens.size() != SignedInFrame::kMediaTokens)) {
    state.SkipWithError("the sessions were not made");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    vc::api::testing::TestRequest treq{.target = "/api/items/12/stream"};
    const std::string& token = f.tokens[i % f.tokens.size()];
    switch (kind) {
      case Credential::None:
        treq.target = "/api/open/12/stream";
        break;
      case Credential::Cookie:
        treq.headers.emplace_back("Cookie", "vellumcast_session=" + token);
        break;
      case Credential::Bearer:
        treq.headers.emplace_back("Authorization", "Bearer " + token);
        break;
      case Credential::MediaToken:
        treq.target += "?access_token=" + f.media_tokens[i % f.media_tokens.size()];
        break;
    }
    auto sent = vc::api::testing::run(h, treq);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {}", sent.status).c_str());
      break;
    }
    i += 7919;  // a prime stride: sessions all over the table
  }
}
BENCHMARK(BM_ApiSignIn)
    ->ArgName("credential")
    ->Arg(static_cast<int>(Credential::None))
    ->Arg(static_cast<int>(Credential::Cookie))
    ->Arg(static_cast<int>(Credential::Bearer))
    ->Arg(static_cast<int>(Credential::MediaToken));

// The small routes with the request log written as the server writes it
// (text lines through the buffered writer, here into /dev/null), at the
// default level (arg 0: one line a request) and at warn (arg 1: none).
// cpu_us_per_request is the process's CPU over the requests, the log
// writer's thread included; the default level's figure over warn's is
// what logging costs (goal: warn's CPU at least 0.97 of the default's).
vc::api::Frame logged_frame(std::string_view level) {
  auto out = std::make_shared<vc::log::BufferedLines>(
      std::make_shared<vc::io::FdWriter>(vc::io::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC))));
  vc::api::Deps d = vc::api::version_only("bench");
  d.log = vc::log::new_logger(level, "text", std::move(out));
  // The server's id and name, as the real server reads them.
  static const vc::api::Deps whole = vc::api::whole_server();
  d.settings = whole.settings.get();
  return vc::api::New(std::move(d));
}

double process_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

void logged_route(benchmark::State& state, const std::string& target) {
  static vc::api::Frame frames[2] = {logged_frame("info"), logged_frame("warn")};
  bench_frame();  // the process-wide logger discards, as in the other cases
  auto h = frames[state.range(0)].router->handler();
  const vc::api::testing::TestRequest treq{.target = target,
                                           .headers = {{"X-Request-Id", "bench-request"}}};
  const double start = process_cpu_us();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(h, treq);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {}", sent.status).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent.status);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) state.counters["cpu_us_per_request"] = (process_cpu_us() - start) / n;
}

void BM_ApiHealthLogged(benchmark::State& state) {
  logged_route(state, "/api/health");
}
BENCHMARK(BM_ApiHealthLogged)->ArgName("warn")->Arg(0)->Arg(1);

void BM_ApiServerLogged(benchmark::State& state) {
  logged_route(state, "/api/server");
}
BENCHMARK(BM_ApiServerLogged)->ArgName("warn")->Arg(0)->Arg(1);

// One buffer under one lock, drained by a thread of its own, as the
// buffered log writer once kept its lines: the reference the shelves are
// measured against.
class OneLockLines final : public vc::io::Writer {
 public:
  explicit OneLockLines(std::shared_ptr<vc::io::Writer> out) : out_(std::move(out)) {
    thread_ = std::thread([this] { run(); });
  }
  ~OneLockLines() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  vc::Status write(std::string_view data) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return pending_.size() < kWaitAt || stop_; });
    pending_.append(data);
    if (pending_.size() >= kWakeAt) wake_.notify_one();
    return vc::ok();
  }

 private:
  static constexpr size_t kWakeAt = 64 * 1024;
  static constexpr size_t kWaitAt = 4 * 1024 * 1024;
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      wake_.wait_for(lock, std::chrono::milliseconds(100),
                     [&] { return stop_ || pending_.size() >= kWakeAt; });
      std::string batch;
      batch.swap(pending_);
      lock.unlock();
      [[maybe_unused]] auto st = out_->write(batch);
      lock.lock();
      room_.notify_all();
    }
  }
  std::shared_ptr<vc::io::Writer> out_;
  std::mutex mu_;
  std::condition_variable wake_, room_;
  std::string pending_;
  bool stop_ = false;
  std::thread thread_;
};

std::shared_ptr<vc::io::Writer> dev_null() {
  return std::make_shared<vc::io::FdWriter>(vc::io::Fd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
}

// /api/health over many threads at once, as the server's worker pool
// answers, every thread's request line through one writer: the buffered
// log writer at the default level (arg 0) and at warn (arg 1, no lines),
// and the one-lock reference at the default level (arg 2).
// cpu_us_per_request is the process's CPU over every thread's requests.
void BM_ApiHealthLoggedThreads(benchmark::State& state) {
  static vc::api::Frame frames[3] = {
      logged_frame("info"), logged_frame("warn"), [] {
        vc::api::Deps d = vc::api::version_only("bench");
        d.log = vc::log::new_logger("info", "text", std::make_shared<OneLockLines>(dev_null()));
        return vc::api::New(std::move(d));
      }()};
  bench_frame();
  auto h = frames[state.range(0)].router->handler();
  const vc::api::testing::TestRequest treq{.target = "/api/health",
                                           .headers = {{"X-Request-Id", "bench-request"}}};
  const double start = process_cpu_us();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(h, treq);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {}", sent.status).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent.status);
  }
  const double n = static_cast<double>(state.iterations()) * state.threads();
  if (state.thread_index() == 0 && n > 0)
    state.counters["cpu_us_per_request"] = (process_cpu_us() - start) / n;
}
BENCHMARK(BM_ApiHealthLoggedThreads)
    ->ArgName("writer")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime();

// Request-sized lines written by many threads at once into the buffered log
// writer (arg 0) or the one-lock reference (arg 1), both into /dev/null.
// Lines come faster than any server makes them, so the writer thread's
// pace shows too.
void BM_BufferedLinesThreads(benchmark::State& state) {
  static std::shared_ptr<vc::io::Writer> writers[2] = {
      std::make_shared<vc::log::BufferedLines>(dev_null()),
      std::make_shared<OneLockLines>(dev_null())};
  vc::io::Writer& out = *writers[state.range(0)];
  const std::string line =
      "time=2026-12-29T15:00:00.000+00:00 level=INFO msg=http method=GET path=/api/health "
      "status=200 bytes=15 ms=0.04 ip=127.0.0.1 request=bench-request\n";
  for (auto _ : state) benchmark::DoNotOptimize(out.write(line));
}
BENCHMARK(BM_BufferedLinesThreads)
    ->ArgName("one_lock")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(8)
    ->Threads(15)
    ->UseRealTime();

}  // namespace

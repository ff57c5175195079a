// Sign-in protection, update checks and the LAN responder: reading a large
// siteverify reply with its quota test, choosing a release from a 1 MiB
// list, the gate's own cost on a check answered by a fake that takes 50 ms,
// the 17th of 17 checks at once, and answering one mDNS query.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "auth/challenge.h"
#include "challenge/challenge.h"
#include "challenge/gate.h"
#include "discovery/advertiser.h"
#include "discovery/responder.h"
#include "httpx/fake_server.h"
#include "must.h"
#include "smoke.h"
#include "updates/checker.h"

namespace vc {
namespace {

// A 64 KiB reply whose bulk is nested members the quota test must walk.
std::string big_reply() {
  std::string body = R"({"success":true,"hostname":"example.org","extra":[)";
  while (body.size() < 65536 - 64) body += R"({"k":"value that is not a q-word"},)";
  body.pop_back();
  return body + "]}";
}

void BM_SiteverifyReplyParse(benchmark::State& state) {
  const std::string body = big_reply();
  for (auto _ : state) benchmark::DoNotOptimize(challenge::parse_reply(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SiteverifyReplyParse)->Unit(benchmark::kMicrosecond);

void BM_UpdatesCompareOneMiB(benchmark::State& state) {
  std::string body = R"({"releases":[)";
  for (int i = 0; body.size() < (1 << 20) - 256; ++i)
    body += fmt::format(
        R"({{"version":"{}.{}.{}","notes":"- a fix","assets":{{"linux-amd64":{{"url":"https://r.example/{}","size":1}}}}}},)",
        i % 200, i % 99, i % 999, i);
  body.pop_back();
  body += "]}";
  auto list = updates::parse_list(body);
  updates::Checker c({.url = "https://r.example/list.json", .version = "1.0.0"});
  const Time now = Time::from_civil(2026, 3, 5);
  const bool read = state.range(0) == 1;
  for (auto _ : state) {
    if (read) {
      auto parsed = updates::parse_list(body);
      benchmark::DoNotOptimize(c.compare(*parsed, now));
    } else {
      benchmark::DoNotOptimize(c.compare(*list, now));
    }
  }
  state.counters["releases"] = static_cast<double>(list ? list->size() : 0);
}
// 0: the choice alone; 1: reading the list and choosing.
BENCHMARK(BM_UpdatesCompareOneMiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A sign-in check answered after 50 ms: the time above 50 ms is the gate's.
void BM_GateVerifyFifty(benchmark::State& state) {
  httpx::FakeServer srv;
  srv.route(
      "POST", "/v",
      httpx::FakeReply{.body = R"({"success":true})", .delay = std::chrono::milliseconds(50)});
  std::vector<std::unique_ptr<challenge::Provider>> ps;
  ps.push_back(
      std::make_unique<challenge::Provider>(challenge::turnstile_spec(srv.url("/v")), nullptr));
  challenge::Gate gate(std::move(ps), {});
  gate.set(gate.provider("turnstile"), "site", "secret");
  const std::string token(40, 't');
  for (auto _ : state) benchmark::DoNotOptimize(gate.verify({}, token, "192.0.2.1"));
}
BENCHMARK(BM_GateVerifyFifty)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(20))
    ->UseRealTime();

// With 16 checks outstanding, how long the 17th takes to be refused.
void BM_SeventeenthCheckRefused(benchmark::State& state) {
  auth::ChallengeAdmission admission;
  std::vector<auth::ChallengeSlot> held;
  for (int i = 0; i < auth::ChallengeAdmission::kMaxRunning; ++i)
    held.push_back(vc::bench::must(admission.admit(), "admit a check"));
  for (auto _ : state) {
    auto r = admission.admit();
    if (r.has_value()) state.SkipWithError("the 17th check was admitted");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SeventeenthCheckRefused);

void BM_MdnsAnswer(benchmark::State& state) {
  const discovery::Service s = discovery::service_for(
      {.id = "0123abcd0123abcd", .name = "Den", .version = "1.2.3", .api_level = 46, .port = 1});
  const discovery::Interface iface{.name = "eth0", .index = 2, .addr = 0xC0A80105, .prefix = 24};
  discovery::dns::Message q;
  q.questions.push_back(
      {discovery::dns::name_of("_vellumcast._tcp.local"), discovery::dns::kTypePtr, 1});
  const std::string packet = discovery::dns::write(q);
  for (auto _ : state) {
    auto m = discovery::dns::parse(packet);
    benchmark::DoNotOptimize(discovery::answer(s, *m, 5353, iface));
  }
}
BENCHMARK(BM_MdnsAnswer);

}  // namespace
}  // namespace vc

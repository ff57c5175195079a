// The LAN responder as an asker on the link sees it: one-shot queries over
// loopback (an injected interface list, nothing sent to the machine's
// networks), answered one after another and from several askers at once,
// with the 99th percentile of the round trip, and the responder thread's
// processor time while nobody asks.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "discovery/advertiser.h"
#include "discovery/dns.h"
#include "discovery/responder.h"
#include "must.h"
#include "smoke.h"
#include "testing/testing.h"

namespace vc {
namespace {

namespace dns = discovery::dns;

// A running responder on 127.0.0.1 that has finished probing.
class Running {
 public:
  Running() {
    group_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(group_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(group_, reinterpret_cast<sockaddr*>(&a), &len);
    const discovery::Interface lo{
        .name = "lo", .index = ::if_nametoindex("lo"), .addr = 0x7F000001, .prefix = 8};
    adv_ = vc::bench::must(
        discovery::Advertiser::New(
            {.id = "0123abcd0123abcd",
             .name = "Den",
             .version = "1.2.3",
             .api_level = 46,
             .port = 1},
            vc::testing::LogRecorder::make().first,
            {.port = 0,
             .bind_address = "127.0.0.1",
             .join_multicast = false,
             .interfaces = [lo] { return std::vector<discovery::Interface>{lo}; },
             .group_to = std::pair<std::string, uint16_t>{"127.0.0.1", ntohs(a.sin_port)},
             .ipv6 = false,
             .probe_gap = std::chrono::milliseconds(1),
             .announce_gap = std::chrono::milliseconds(1)}),
        "start the advertiser");
    runner_ = std::thread([this] { adv_->run(stop_.context()); });
    // Probing and announcing are over once two announcements reached the group.
    char buf[9000];
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(group_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int seen = 0; seen < 5 && ::recv(group_, buf, sizeof buf, 0) > 0; ++seen) {
    }
  }
  ~Running() {
    stop_.cancel();
    runner_.join();
    ::close(group_);
  }
  uint16_t port() const { return adv_->port(); }
  // The responder thread's processor time so far.
  std::chrono::nanoseconds cpu() {
    clockid_t id{};
    pthread_getcpuclockid(runner_.native_handle(), &id);
    timespec ts{};
    clock_gettime(id, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

 private:
  int group_ = -1;
  std::unique_ptr<discovery::Advertiser> adv_;
  CancelSource stop_{Context::background()};
  std::thread runner_;
};

// An asker with its own port (not 5353, so every answer comes back to it).
class Asker {
 public:
  explicit Asker(uint16_t to) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{
        .sin_family = AF_INET, .sin_port = htons(to), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    dns::Message q{.id = 7};
    q.questions.push_back({dns::name_of("_vellumcast._tcp.local"), dns::kTypePtr, dns::kClassIn});
    query_ = dns::write(q);
  }
  ~Asker() { ::close(fd_); }
  bool ask() {
    ::send(fd_, query_.data(), query_.size(), 0);
    char buf[9000];
    return ::recv(fd_, buf, sizeof buf, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::string query_;
};

void BM_MdnsQueriesOverLoopback(benchmark::State& state) {
  Running r;
  const int askers = static_cast<int>(state.range(0));
  std::vector<double> micros;
  int64_t answered = 0;
  for (auto _ : state) {
    // Each round: every asker sends one query and waits for its answer.
    std::vector<std::thread> ts;
    std::vector<std::vector<double>> per(static_cast<size_t>(askers));
    std::atomic<int64_t> got = 0;
    for (int i = 0; i < askers; ++i)
      ts.emplace_back([&, i] {
        Asker a(r.port());
        for (int n = 0; n < 200; ++n) {
          const auto t0 = std::chrono::steady_clock::now();
          if (!a.ask()) continue;
          ++got;
          per[static_cast<size_t>(i)].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                  .count());
        }
      });
    for (auto& t : ts) t.join();
    answered += got.load();
    for (auto& p : per) micros.insert(micros.end(), p.begin(), p.end());
  }
  std::ranges::sort(micros);
  state.counters["queries_per_s"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  state.counters["p99_us"] = micros.empty() ? 0 : micros[micros.size() * 99 / 100];
  state.counters["unanswered"] = static_cast<double>(state.iterations() * askers * 200 - answered);
}
BENCHMARK(BM_MdnsQueriesOverLoopback)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Nobody asks for two seconds: the responder sleeps in the kernel.
void BM_MdnsIdleCpu(benchmark::State& state) {
  Running r;
  for (auto _ : state) {
    const auto before = r.cpu();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["responder_cpu_us"] =
        std::chrono::duration<double, std::micro>(r.cpu() - before).count();
  }
}
BENCHMARK(BM_MdnsIdleCpu)
    ->Iterations(vc::bench::iterations(1))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vc

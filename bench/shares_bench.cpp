// The share sign-in keeper on every scan's path and its admin listing:
// Reach of a local path and of a connected share that answers (counted:
// connects and path checks per call), GET /api/settings/share-sign-ins over
// 1,000 library folders of which 200 lie on shares, and an Unreadable call
// within 30 s of a full check (counted: folder tests per call).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "settings/secrets.h"
#include "shares/keeper.h"
#include "shares/sealer.h"
#include "testing/testing.h"

namespace {

// Measures the share keeper by what it does as well as by its time. The keeper gets a connector
// and a path check that only add to a Counts, and report() turns the totals into figures per call.
// The listing benchmark puts such a keeper behind the API frame and times whole requests, while
// the last benchmark counts calls to a folder test that it passes in itself.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

struct Counts {
  // Atomic, so the totals stay right even if the keeper calls from another thread.
  std::atomic<int64_t> connects{0};
  std::atomic<int64_t> stats{0};
};

// Answers every connect and cancel with success and reaches no network; only connects are counted.
// It borrows the Counts, which must outlive the keeper that owns this connector.
class CountingConnector final : public vc::shares::Connector {
 public:
  explicit CountingConnector(Counts* c) : c_(c) {}
  vc::Status cancel(const std::string&) override { return vc::ok(); }
  vc::Status connect(const std::string&, const std::string&, const vc::shares::Secret&) override {
    ++c_->connects;
    return vc::ok();
  }

 private:
  Counts* c_;
};

// Opens a keeper with its state under dir and gives null if that fails. Both the connector and the
// path check hold c, so callers declare their Counts before the keeper, to have it destroyed
// after.
std::unique_ptr<vc::shares::Manager> counting_keeper(const std::string& dir, Counts* c) {
  vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
  vc::shares::OpenOptions o;
  o.connector = std::make_unique<CountingConnector>(c);
  o.sealer = vc::shares::box_sealer(vc::settings::SecretBox::from_key({}));
  // Finds every path present, so a share always looks as if it answers.
  o.stat = [c](const std::string&) {
    ++c->stats;
    return vc::ok();
  };
  auto m = vc::shares::Manager::open(dir + "/share-sign-ins", "NT SERVICE\\VellumCast",
                                     std::nullopt, std::move(o));
  return m ? std::move(*m) : nullptr;
}

// Call it after the timing loop, when iterations() has its final value. One path check in each
// call shows as 1; a single check in a run of 1,000 calls shows as 0.001.
void report(benchmark::State& state, const Counts& c) {
  const double n = static_cast<double>(state.iterations());
  state.counters["connects/call"] = static_cast<double>(c.connects) / n;
  state.counters["stats/call"] = static_cast<double>(c.stats) / n;
}

// Goal: no connect and no path check.
void BM_ReachLocalPath(benchmark::State& state) {
  vc::testing::TempDir dir;
  Counts c;
  auto k = counting_keeper(dir.path(), &c);
  const vc::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(k->reach(ctx, "/srv/media/Films/Film (2020)"));
  report(state, c);
}
BENCHMARK(BM_ReachLocalPath);

// Goal: no connect and at most one path check.
void BM_ReachConnectedShare(benchmark::State& state) {
  vc::testing::TempDir dir;
  Counts c;
  auto k = counting_keeper(dir.path(), &c);
  if (!k || !k->put("\\\\nas\\media", "bob", vc::shares::Secret("pw"))) {
    state.SkipWithError("no sign-in");
    return;
  }
  // Connects made while the sign-in was being stored are not reach's, so they are taken off before
  // the loop.
  c.connects = 0;
  const vc::Context ctx;
  for (auto _ : state) benchmark::DoNotOptimize(k->reach(ctx, "\\\\nas\\media\\Films"));
  report(state, c);
}
BENCHMARK(BM_ReachConnectedShare);

struct ListingFrame {
  vc::testing::TempDir dir;
  Counts counts;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> service;
  std::unique_ptr<vc::shares::Manager> keeper;
  vc::api::Frame frame;
  std::string token;

  ListingFrame() {
    using namespace std::chrono_literals;
    keeper = counting_keeper(dir.path(), &counts);
    pool = &bench.server.pool();
    const vc::Context ctx;
    q = &bench.server.queries();
    // 100 libraries of 10 folders: 200 folders on 20 computers' shares.
    for (int l = 0; l < 100; ++l) {
      // Creating the library also gives it folder 0, so the inner loop starts at 1 and adds nine
      // more.
      auto lib = q->create_library(ctx, l % 2 ? "tv" : "movie", fmt::format("Library {:03}", l),
                                   fmt::format("/srv/lib{}/0", l));
      if (!lib) return;
      for (int f = 1; f < 10; ++f) {
        // Folders 1 and 2 of each library lie on shares, which makes 100 * 2 = 200. Library 23
        // gets \\nas3\share1\lib23 and \\nas3\share2\lib23, since 23 % 20 is 3.
        const std::string path = f <= 2 ? fmt::format("\\\\nas{}\\share{}\\lib{}", l % 20, f, l)
                                        : fmt::format("/srv/lib{}/{}", l, f);
        (void)q->create_library_folder(ctx, lib->id, path);
      }
    }
    // One sign-in for each computer, for share1 only. That makes the 20 entries the benchmark
    // checks for, and leaves the share2 folders without a sign-in of their own.
    for (int h = 0; h < 20; ++h)
      (void)keeper->put(fmt::format("\\\\nas{}\\share1", h), "bob", vc::shares::Secret("pw"));
    service = std::make_shared<vc::auth::Service>(
        *q, vc::system_clock(), vc::auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    auto u = service->create_user(ctx, "owner", "correct horse battery", true);
    if (u) {
      auto g = service->create_session(ctx, u->id, vc::auth::Client{.kind = "device"});
      if (g) token = g->token;
    }
    vc::api::Deps d = bench.set();
    d.auth_service = service;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(service);
    d.shares = *keeper;
    frame = vc::api::New(std::move(d));
  }
};

// Goal: at most 5 ms a request.
void BM_ListShareSignIns(benchmark::State& state) {
  static ListingFrame f;
  // The constructor cannot return an error. If it gave up early or the sign-in failed, the token
  // is empty; the results of put are dropped there, so the stored sign-ins are counted here.
  if (f.token.empty() || f.keeper->list().size() != 20) {
    state.SkipWithError("the fixture was not made");
    return;
  }
  auto h = f.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(h, {.target = "/api/settings/share-sign-ins",
                                          .headers = {{"Authorization", "Bearer " + f.token}}});
    if (sent.status != 200) {
      state.SkipWithError("GET /api/settings/share-sign-ins failed");
      return;
    }
    benchmark::DoNotOptimize(sent.body);
  }
}
BENCHMARK(BM_ListShareSignIns)->Unit(benchmark::kMillisecond);

// Goal: no folder test within 30 s of a full check of the same list.
void BM_UnreadableCached(benchmark::State& state) {
  vc::testing::TempDir dir;
  Counts c;
  auto k = counting_keeper(dir.path(), &c);
  std::vector<vc::shares::LocalFolder> folders;
  for (int i = 0; i < 800; ++i)
    folders.push_back({.path = fmt::format("/srv/lib{}", i), .library_id = i + 1});
  int64_t tests = 0;
  // Counts each test and answers false for every folder. The counter is captured by reference, so
  // it can be set back between the full check and the loop.
  auto refused = [&tests](const std::string&) {
    ++tests;
    return false;
  };
  (void)k->unreadable(folders, refused);  // the full check
  // Drops the tests of the full check, so that only those made by the timed calls are left.
  tests = 0;
  // Passes the very list of the full check, as the goal is about repeated calls for the same
  // folders.
  for (auto _ : state) benchmark::DoNotOptimize(k->unreadable(folders, refused));
  state.counters["tests/call"] =
      static_cast<double>(tests) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnreadableCached);

}  // namespace

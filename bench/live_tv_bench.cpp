// Live TV's tuner work: a 1000-channel lineup reconciled in one
// transaction, the viewer's channel list at 1000 channels through the
// route, and adding a tuner against the fake.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "livetv/service.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace {

using namespace std::chrono_literals;

// Times a lineup refresh, the channel list route and adding a tuner. The first two work on a
// shared fixture, built once, whose fake tuner serves 1000 channels. The add benchmark borrows
// that fixture's database and settings but brings its own fake tuner and service. A failed build
// is kept as text in error, and each benchmark skips with it before using anything else.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Builds the lineup as a JSON array, with a comma before each entry but the first; doubled braces
// are fmt's escape for literal ones. For n = 2 the channels are 1.1 and 2.1, and for n = 0 the
// result is "[]".
std::string lineup(int n) {
  std::string out = "[";
  for (int i = 1; i <= n; ++i)
    out += fmt::format(
        R"({}{{"GuideNumber":"{}.1","GuideName":"Channel {}","URL":"http://192.168.77.2:5004/auto/v{}.1"}})",
        i > 1 ? "," : "", i, i, i);
  return out + "]";
}

// The frame is declared after the store, tuners and sign-in service, so it is destroyed before the
// objects it holds raw pointers to. The fake likewise outlives the service that talks to it.
struct LiveFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::settings::Store> store;
  vc::tuner::FakeTuner fake;
  std::unique_ptr<vc::livetv::Service> tuners;
  std::shared_ptr<vc::auth::Service> auth;
  vc::api::Frame frame;
  std::string token;
  std::string source;
  std::string error;

  LiveFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    store = std::make_unique<vc::settings::Store>(*q);
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(fake.connect_to())});
    tuners = std::make_unique<vc::livetv::Service>(*q, *store, [transport](std::string_view a) {
      return vc::tuner::Client::New(a, transport);
    });
    // Must come before the add, which reads the tuner's channels: the source then starts out with
    // all 1000.
    fake.set_lineup_body(lineup(1000));
    source = TRY(tuners->add(ctx, "192.168.77.2", "Den")).id;
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    auto owner = TRY(auth->create_user(ctx, "owner", "correct horse battery", true));
    token = TRY(auth->create_session(ctx, owner.id, vc::auth::Client{.kind = "device"})).token;
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.settings = store.get();
    d.live_tv = tuners.get();
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }
};

LiveFrame& live_frame() {
  // One instance serves every call, so repeated runs of a benchmark don't add the tuner and its
  // 1000 channels again.
  static LiveFrame shared;
  return shared;
}

// A refresh: the lineup read from the fake and reconciled in one transaction.
void BM_LiveRefresh1000(benchmark::State& state) {
  auto& f = live_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // The fake's lineup stays the same between iterations, so this measures matching 1000 known
  // channels against an unchanged lineup, not inserting new ones.
  for (auto _ : state) {
    auto r = f.tuners->refresh(vc::Context{}, f.source);
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_LiveRefresh1000)->Unit(benchmark::kMillisecond);

void BM_LiveChannelsRoute1000(benchmark::State& state) {
  auto& f = live_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::api::testing::TestRequest req{.target = "/api/live-tv/channels",
                                          .headers = {{"Authorization", "Bearer " + f.token}}};
  // The request and handler are made once, outside the loop, so an iteration covers only the
  // handling of one request, its sign-in included.
  const auto handler = f.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    // Stops at the first reply other than 200, so error replies don't enter the timing.
    if (sent.status != 200) return state.SkipWithError(sent.body.c_str());
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_LiveChannelsRoute1000)->Unit(benchmark::kMillisecond);

// Adding the tuner (three channels) and removing it again.
void BM_LiveAddSource(benchmark::State& state) {
  auto& f = live_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  vc::tuner::FakeTunerOptions o;
  o.address = "192.168.77.4";
  o.device_id = "4444ABCD";
  auto other = vc::tuner::FakeTuner::start(o);
  if (!other) return state.SkipWithError(other.error().message().c_str());
  auto transport =
      vc::tuner::make_transport({.connect_to = vc::tuner::connect_to((*other)->connect_to())});
  // A service of its own is needed because its transport carries only the second fake's redirects,
  // while the fixture's carries only the first's. Both write to the same database, so each add
  // runs beside the 1000 channels already stored.
  vc::livetv::Service svc(*f.q, *f.store, [transport](std::string_view a) {
    return vc::tuner::Client::New(a, transport);
  });
  for (auto _ : state) {
    auto added = svc.add(vc::Context{}, "192.168.77.4", "");
    if (!added) return state.SkipWithError(added.error().message().c_str());
    // Removal is left out of the timing but has to happen in each iteration, because the next one
    // adds the same address again. It also takes the extra channels back out of the database that
    // the other benchmarks share.
    state.PauseTiming();
    (void)svc.remove(vc::Context{}, added->id);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LiveAddSource)->Unit(benchmark::kMillisecond);

}  // namespace

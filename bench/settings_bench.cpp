// GET /api/settings through the whole frame as a signed-in admin, with the
// settings read from a migrated database whose secrets are sealed.
#include <benchmark/benchmark.h>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "trailers/you_tube_switch.h"

namespace {

// Times GET /api/settings by calling the router's handler directly, with no socket between. The
// fixture fills a settings store, makes an admin and a session, and hands all of it to the frame;
// the benchmark then sends the same signed request over and over. An empty token is how the
// fixture reports that the account or the session could not be made.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

struct SettingsFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::settings::Store> store;
  std::shared_ptr<vc::auth::Service> service;
  vc::trailers::YouTubeSwitch you_tube{true};
  // Declared after the store, the switch and the server: members are destroyed in reverse order,
  // so the frame goes before the things it was given plain pointers to.
  vc::api::Frame frame;
  std::string token;

  SettingsFrame() {
    using namespace std::chrono_literals;
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    pool = &bench.server.pool();
    const vc::Context ctx;
    q = &bench.server.queries();
    vc::settings::SecretBox::Key key{};
    store = std::make_unique<vc::settings::Store>(*q, vc::settings::SecretBox::from_key(key));
    (void)store->set(ctx, "tmdb.api_key", "0123456789abcdef0123456789abcdef");
    (void)store->set(ctx, "server.name", "Den");
    (void)store->set(ctx, "backup.keep", "7");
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
    d.settings = store.get();
    d.you_tube_switch = &you_tube;
    d.data_dir = dir.path();
    frame = vc::api::New(std::move(d));
  }
};

void BM_GetSettings(benchmark::State& state) {
  // Static because the library may call this function several times to find an iteration count;
  // the fixture is built once, before any timing.
  static SettingsFrame f;
  if (f.token.empty()) {
    state.SkipWithError("the admin was not made");
    return;
  }
  auto h = f.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(
        h, {.target = "/api/settings", .headers = {{"Authorization", "Bearer " + f.token}}});
    // A refused request could end early and pass for a fast one, so any other status stops the
    // benchmark.
    if (sent.status != 200) {
      state.SkipWithError("GET /api/settings failed");
      return;
    }
    benchmark::DoNotOptimize(sent.body);
  }
}
// Goal: at most 2 ms a request.
BENCHMARK(BM_GetSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

// The library grid as the catalogue grows, side by side in one run: the
// catalogue fixture at 5,000 movies (200 shows) and at 50,000 (2,000
// shows), through the whole frame with a real session and the library
// snapshots as the server keeps them. Arg: the number of movies.
//
// BM_GridPageAtSize: the first 100 movies in title order, warm. Target: the
// page at 50,000 at most 1.5 times the page at 5,000.
// BM_GridFirstAfterRestart: the first page a restarted server answers once
// its start-up warming is done (a new pool and new snapshots over the same
// database, warmed as serve warms them). Target: at most 5 ms at 50,000.
// BM_HomeAtSize and BM_HomeFirstAfterRestart: Home, the first screen a
// person sees, warm and the first after a restart alike, at 50,000 movies
// (150,000 files with the shows' episodes) and at 16,700 (50,100 files).
// Target: the first within twice a later one at each size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/catalogue_fixture.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// The server over the fixture's data folder: serve's own phases, what a
// restart makes anew (its pool, its services, its snapshots), its workers
// stopped.
struct Served {
  std::optional<vc::api::testing::TestServer> server;
  vc::api::Frame frame;

  vc::Status open(const vc::Context& ctx, const std::string& data_dir) {
    server.emplace(vc::api::testing::TestServerOptions{.workers = false, .data_dir = data_dir});
    vc::api::Deps d = server->set();
    d.version = "bench";
    d.log.reset();  // the process-wide logger, which discards
    frame = vc::api::New(std::move(d));
    return frame.warm(ctx);  // as serve warms, once it listens
  }
  vc::auth::Service& auth() { return *server->set().auth_service; }
  void close() {
    frame = {};
    server.reset();
  }
};

struct GrowthFixture {
  vc::testing::TempDir dir;
  Served served;
  vc::db::Catalogue c;
  std::string token, target, error;

  explicit GrowthFixture(int movies) {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    if (auto st = build(vc::Context(), movies); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx, int movies) {
    TRY(served.open(ctx, dir.path()));
    vc::db::Queries& q = served.server->queries();
    c = TRY(vc::db::build_catalogue(
        ctx, q,
        vc::bench::catalogue_size(vc::db::CatalogueSize{.movies = movies, .shows = movies / 25})));
    TRY(vc::bench::server_statistics(ctx, q));
    // Started again over the catalogue, as a server finds it.
    served.close();
    TRY(served.open(ctx, dir.path()));
    token =
        TRY(served.auth().create_session(ctx, c.people.front(), vc::auth::Client{.kind = "device"}))
            .token;
    target = fmt::format("/api/libraries/{}/items?sort=title&offset=0&limit=100", c.movie_library);
    return vc::ok();
  }

  bool page(benchmark::State& state) { return get(state, target); }
  bool home(benchmark::State& state) { return get(state, "/api/home"); }

  bool get(benchmark::State& state, const std::string& path) {
    const vc::api::testing::TestRequest req{.target = path,
                                            .headers = {{"Authorization", "Bearer " + token}}};
    auto sent = vc::api::testing::run(served.frame.router->handler(), req);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {}: {}", sent.status, sent.body).c_str());
      return false;
    }
    benchmark::DoNotOptimize(sent);
    return true;
  }
};

GrowthFixture& fixture(int movies) {
  static std::map<int, std::unique_ptr<GrowthFixture>> made;
  auto& f = made[movies];
  if (!f) f = std::make_unique<GrowthFixture>(movies);
  return *f;
}

void BM_GridPageAtSize(benchmark::State& state) {
  GrowthFixture& f = fixture(static_cast<int>(state.range(0)));
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  if (!f.page(state)) return;  // the orders and the session as a browse leaves them
  for (auto _ : state)
    if (!f.page(state)) return;
}
BENCHMARK(BM_GridPageAtSize)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

// The first answer of one request kind after each restart.
void first_after_restart(benchmark::State& state,
                         bool (GrowthFixture::*request)(benchmark::State&)) {
  GrowthFixture& f = fixture(static_cast<int>(state.range(0)));
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    f.served.close();
    if (auto st = f.served.open(ctx, f.dir.path()); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    if (!(f.*request)(state)) return;
  }
}

void BM_GridFirstAfterRestart(benchmark::State& state) {
  first_after_restart(state, &GrowthFixture::page);
}
BENCHMARK(BM_GridFirstAfterRestart)
    ->Arg(5000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5))
    ->Repetitions(vc::bench::repetitions(3))
    ->ReportAggregatesOnly(true);

void BM_HomeAtSize(benchmark::State& state) {
  GrowthFixture& f = fixture(static_cast<int>(state.range(0)));
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  if (!f.home(state)) return;
  for (auto _ : state)
    if (!f.home(state)) return;
}
BENCHMARK(BM_HomeAtSize)
    ->Arg(16700)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_HomeFirstAfterRestart(benchmark::State& state) {
  first_after_restart(state, &GrowthFixture::home);
}
BENCHMARK(BM_HomeFirstAfterRestart)
    ->Arg(16700)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(5))
    ->Repetitions(vc::bench::repetitions(3))
    ->ReportAggregatesOnly(true);

}  // namespace

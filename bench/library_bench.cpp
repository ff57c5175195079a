// The library list with folder counts at catalogue size (50,000 movies and
// their files, a movie library of two folders), through the route: kept
// counts (the usual case), and counts made again after every change.
#include <benchmark/benchmark.h>

#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

// Reports every level as off and drops any record that still arrives, so logging adds no output
// and little cost to the timed requests.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Members are destroyed in reverse order, so frame and service, which were built on `q`, go before
// bench, whose server lends out `pool` and `q`. Keep bench declared above them.
struct LibraryFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> service;
  vc::api::Frame frame;
  std::string token;
  std::string error;

  // A failed step puts its message in `error` and returns early, leaving frame without a router.
  // Callers must therefore look at `error` before they touch frame.
  LibraryFrame() {
    using namespace std::chrono_literals;
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    pool = &bench.server.pool();
    q = &bench.server.queries();
    auto built = vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size());
    if (!built) {
      error = built.error().message();
      return;
    }
    (void)q->create_library_folder(ctx, built->movie_library, "/catalogue-extra/movies");
    service =
        std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    vc::api::Deps d = bench.set();
    d.auth_service = service;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(service);
    frame = vc::api::New(std::move(d));
    auto u = service->create_user(ctx, "owner", "correct horse battery", true);
    if (!u) {
      error = u.error().message();
      return;
    }
    auto s = service->create_session(ctx, u->id, vc::auth::Client{.kind = "device"});
    if (s) token = s->token;
  }
};

LibraryFrame& library_frame() {
  // Built on the first call and then shared, so both benchmarks pay for the catalogue once and
  // time the same data.
  static LibraryFrame f;
  return f;
}

void list_libraries(benchmark::State& state, bool recount) {
  auto& f = library_frame();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // The route is called in the same process through this handler, so no network time is counted.
  auto h = f.frame.router->handler();
  const vc::Context ctx;
  for (auto _ : state) {
    if (recount) {
      // Raising the version of library_counts makes the kept counts out of date, so the next
      // request has to count again. The clock is stopped meanwhile, which leaves the cost of this
      // write out of the result.
      state.PauseTiming();
      (void)f.q->exec(ctx,
                      "UPDATE change_versions SET version = version + 1 "
                      "WHERE name = 'library_counts'");
      state.ResumeTiming();
    }
    auto sent = vc::api::testing::run(h, {.target = "/api/libraries?folderCounts=true",
                                          .headers = {{"Authorization", "Bearer " + f.token}}});
    // Any other status would time an error answer, so the run ends with the body as its message.
    if (sent.status != 200) {
      state.SkipWithError(sent.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(sent.body);
  }
}

void BM_LibrariesWithFolderCounts(benchmark::State& state) {
  list_libraries(state, false);
}
BENCHMARK(BM_LibrariesWithFolderCounts)->Unit(benchmark::kMillisecond);

void BM_LibrariesWithFolderCountsCold(benchmark::State& state) {
  list_libraries(state, true);
}
BENCHMARK(BM_LibrariesWithFolderCountsCold)->Unit(benchmark::kMillisecond);

}  // namespace

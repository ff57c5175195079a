// GET /api/home through the route with a real session at the catalogue
// fixture (50,000 movies, 2,000 shows, 100,000 episodes), the catalogue
// snapshots warmed as the server has them at start-up.
//
// BM_HomeAllMatched: every file matched, as after a finished scan.
// BM_HomePendingEpisodes: the same catalogue with its 100,000 episode files
// still waiting for a match, so Home's recently added rows gather them as
// unmatched groups. Target for both: median at most 10 ms, the pending one
// within a millisecond or two of the matched one (flat in the number of
// unmatched files).
// BM_HomeRecentlyAired: the TV library's recently aired row alone; no
// episode of the fixture aired in the last year, so the row reaches back
// furthest (target: well under a millisecond).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>

#include "access/service.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "catalogue/recent_rows.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "events/events.h"
#include "lists/service.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

struct HomeFixture {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::settings::Store> store;
  std::shared_ptr<vc::auth::Service> auth;
  vc::events::Bus bus;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token;
  std::string error;

  explicit HomeFixture(bool episode_files_matched) {
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    if (auto st = build(ctx, episode_files_matched); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx, bool episode_files_matched) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q,
                                    vc::bench::catalogue_size(vc::db::CatalogueSize{
                                        .episode_files_matched = episode_files_matched})));
    TRY(vc::bench::server_statistics(ctx, *q));
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    TRY(snapshots->warm(ctx));
    store = std::make_unique<vc::settings::Store>(*q);
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    token =
        TRY(auth->create_session(ctx, c.people.front(), vc::auth::Client{.kind = "device"})).token;
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.settings = store.get();
    d.bus = &bus;
    d.snapshots = snapshots.get();
    // The list service over the catalogue, without a refresh loop.
    d.lists = std::make_shared<vc::lists::Service>(*q, vc::lists::ServiceOptions{.bus = &bus});
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }

  // The cards Home's recently added rows hold, or -1 with the error set.
  int64_t home(benchmark::State& state) {
    auto h = frame.router->handler();
    vc::api::testing::TestRequest r{.target = "/api/home"};
    r.headers.emplace_back("Authorization", "Bearer " + token);
    auto sent = vc::api::testing::run(h, r);
    if (sent.status != 200) {
      state.SkipWithError(fmt::format("status {} {}", sent.status, sent.body).c_str());
      return -1;
    }
    const boost::json::value body = sent.json();
    const auto& o = body.as_object();
    int64_t cards = 0;
    for (const char* row : {"recentlyAddedShows", "recentlyAddedMovies", "recentlyAired"})
      if (const auto* v = o.if_contains(row); v && v->is_array())
        cards += static_cast<int64_t>(v->as_array().size());
    return cards;
  }
};

HomeFixture& fixture(bool matched) {
  static HomeFixture all_matched(true);
  if (matched) return all_matched;
  static HomeFixture pending(false);
  return pending;
}

void run_home(benchmark::State& state, bool matched) {
  HomeFixture& f = fixture(matched);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int64_t cards = f.home(state);  // the person's marks, once
  for (auto _ : state) {
    cards = f.home(state);
    if (cards < 0) return;
  }
  state.counters["cards"] = static_cast<double>(cards);
}

void BM_HomeAllMatched(benchmark::State& state) {
  run_home(state, true);
}
BENCHMARK(BM_HomeAllMatched)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_HomePendingEpisodes(benchmark::State& state) {
  run_home(state, false);
}
BENCHMARK(BM_HomePendingEpisodes)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_HomeRecentlyAired(benchmark::State& state) {
  HomeFixture& f = fixture(true);
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const auto library = f.q->get_library(ctx, f.c.tv_library);
  if (!library) {
    state.SkipWithError(library.error().message().c_str());
    return;
  }
  const vc::catalogue::Viewing viewing{.person = f.c.people.front()};
  const std::optional<vc::catalogue::WatchMarks> marks;
  const vc::catalogue::RowsRequest r{
      .q = *f.q, .viewing = viewing, .now = vc::system_clock().now(), .marks = marks};
  size_t cards = 0;
  for (auto _ : state) {
    auto row = vc::catalogue::recently_aired(ctx, r, vc::catalogue::kRowLimit, *library);
    if (!row) {
      state.SkipWithError(row.error().message().c_str());
      return;
    }
    cards = row->size();
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_HomeRecentlyAired)->Unit(benchmark::kMillisecond);

}  // namespace

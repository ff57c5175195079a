// The costs of requests over the benchmark catalogue with 2,000 requests:
// a person's list of 200, each settled on the way, within 30 ms; the
// admins' inbox within 40 ms; what a person may request (the option
// reads: the apps' targets, the approval setting, the two inbox counts,
// whether a finished recording can be deleted)
// within 2 ms; the request state of a search's 20 titles (TMDB left out)
// within 5 ms; and the viewer filter of 20 titles, two statements, within
// 2 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>

#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "integrations/service.h"
#include "must.h"
#include "settings/secrets.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRequests = 2000;

// The catalogue, its people, and 2,000 requests: the first person's 200
// newest, the rest spread over the others; a quarter of them for titles
// the library holds, so reading settles them.
struct World {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::integrations::Service> service;
  vc::db::Catalogue c;
  std::vector<int64_t> tmdb_ids;  // the movies' TMDB ids, by movie
  std::string error;

  World() {
    const vc::Context ctx;
    auto p = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
    if (!p) {
      error = p.error().message();
      return;
    }
    pool = std::move(*p);
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      error = st.error().message();
      return;
    }
    q = std::make_unique<vc::db::Queries>(*pool);
    auto built = vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size());
    if (!built) {
      error = built.error().message();
      return;
    }
    c = std::move(*built);
    store = std::make_unique<vc::settings::Store>(*q);
    auto made = vc::integrations::Service::create(
        {.queries = *q,
         .box = vc::settings::SecretBox::from_key(vc::settings::SecretBox::Key{}),
         .clock = vc::system_clock(),
         .log = vc::log::Logger(nullptr),
         .settings = store.get()});
    if (!made) {
      error = made.error().message();
      return;
    }
    service = std::move(*made);
    for (size_t i = 0; i < 400 && i < c.movies.size(); ++i)
      tmdb_ids.push_back(vc::bench::must(q->get_movie(ctx, c.movies[i]), "read a movie").tmdb_id);
    for (int i = 0; i < kRequests; ++i) {
      const int64_t user =
          i % 10 == 0 || i >= kRequests - 200 ? c.people.front() : c.people[1 + i % 3];
      // Every fourth asks for a title the library holds.
      const int64_t tmdb =
          i % 4 == 0 ? tmdb_ids[static_cast<size_t>(i / 4) % tmdb_ids.size()] : 9000000 + i;
      auto r = q->create_request(ctx, {.user_id = user,
                                       .media_type = "movie",
                                       .tmdb_id = tmdb,
                                       .title = fmt::format("Asked {}", i)});
      if (!r) {
        error = r.error().message();
        return;
      }
      const char* status = i % 3 == 0 ? "approved" : i % 7 == 0 ? "failed" : "pending";
      (void)q->set_request_status(ctx, status, std::nullopt, std::nullopt, r->id);
    }
  }
};

World& world() {
  static World w;
  return w;
}

vc::integrations::Person admin() {
  return {.id = world().c.people.front(), .name = "admin", .admin = true};
}

void BM_MineOf200(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto mine = w.service->mine(ctx, admin());
    if (!mine || mine->size() != 200) state.SkipWithError("not 200 requests");
  }
}
BENCHMARK(BM_MineOf200)->Unit(benchmark::kMillisecond);

void BM_Inbox(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto open = w.service->open(ctx, admin());
    if (!open) state.SkipWithError("inbox failed");
    benchmark::DoNotOptimize(open);
  }
}
BENCHMARK(BM_Inbox)->Unit(benchmark::kMillisecond);

void BM_RequestOptions(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.service->takes_requests());
    benchmark::DoNotOptimize(w.service->has_arr());
    benchmark::DoNotOptimize(w.service->approval(ctx));
    benchmark::DoNotOptimize(w.q->count_pending_requests(ctx));
    benchmark::DoNotOptimize(w.service->open_problems(ctx));
    benchmark::DoNotOptimize(w.q->has_dvr_files(ctx));
  }
}
BENCHMARK(BM_RequestOptions)->Unit(benchmark::kMicrosecond);

// A search's 20 titles: each one's library copy and its requests.
void BM_SearchStates(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      const int64_t tmdb = i % 2 == 0 ? w.tmdb_ids[static_cast<size_t>(i)] : 9000000 + i;
      benchmark::DoNotOptimize(w.q->get_library_movie_by_tmdb(ctx, tmdb));
      benchmark::DoNotOptimize(w.service->for_media(ctx, admin(), "movie", tmdb));
    }
  }
}
BENCHMARK(BM_SearchStates)->Unit(benchmark::kMillisecond);

// The viewer filter's two statements over 20 titles.
void BM_ViewerFilterCopies(benchmark::State& state) {
  auto& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const vc::Context ctx;
  std::vector<int64_t> ids(w.tmdb_ids.begin(), w.tmdb_ids.begin() + 20);
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.q->list_library_movie_copies_by_tmdb(ctx, ids));
    benchmark::DoNotOptimize(w.q->list_library_show_copies_by_tmdb(ctx, ids));
  }
}
BENCHMARK(BM_ViewerFilterCopies)->Unit(benchmark::kMicrosecond);

}  // namespace

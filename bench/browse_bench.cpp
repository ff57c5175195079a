// The browse routes through the whole frame: the sign-in and viewer links,
// a real session and the library snapshots as the server runs them, over
// the catalogue at home-server size (50,000 movies, 2,000 shows, 100,000
// episodes, 150,000 files). Arg 0 is a person without limits, arg 1 a
// limited person (1080p at most). Targets: the movie, show and season
// pages at most 2 ms; 100 movies at offset 20,000 and 100 shows at offset
// 500 at most 5 ms; a search for a common word at most 5 ms, a rare one at
// most 1 ms, a short or blank one at most 20 ms; the first movie page after a catalogue change at
// most 300 ms; a grid page in title order at most 10 ms, otherwise sorted at most 25 ms; the counts
// and sizes of both libraries at most 10 ms.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/optimize.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

struct BrowseFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string tokens[2];  // without limits, limited
  std::string error;

  BrowseFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    // As the server's start and its planner-statistics worker leave it.
    TRY(vc::db::optimize(ctx, *pool));
    TRY(vc::db::merge_search_indexes(ctx, *pool));
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::access::Limits l;
    l.max_quality = "1080p";
    TRY(limits->save(ctx, c.people.back(), c.people.front(), l, 0));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    d.snapshots = snapshots.get();
    frame = vc::api::New(std::move(d));
    const int64_t people[2] = {c.people.front(), c.people.back()};
    for (int i = 0; i < 2; ++i)
      tokens[i] =
          TRY(auth->create_session(ctx, people[i], vc::auth::Client{.kind = "device"})).token;
    return vc::ok();
  }
};

BrowseFrame& browse_frame() {
  static BrowseFrame shared;
  return shared;
}

void run_page(benchmark::State& state, const std::string& target) {
  auto& b = browse_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{
      .target = target, .headers = {{"Authorization", "Bearer " + b.tokens[state.range(0)]}}};
  const auto handler = b.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    if (sent.status != 200) {
      state.SkipWithError(("status " + std::to_string(sent.status) + ": " + sent.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent);
  }
}

const std::string kRareSearch = "/api/search?q=" + std::string(vc::db::kRareWord);

// One request outside the timing, so the snapshots it needs are built.
void run_once(BrowseFrame& b, const std::string& target) {
  const vc::api::testing::TestRequest req{.target = target,
                                          .headers = {{"Authorization", "Bearer " + b.tokens[0]}}};
  benchmark::DoNotOptimize(vc::api::testing::run(b.frame.router->handler(), req));
}

void BM_BrowseMoviePage(benchmark::State& state) {
  auto& b = browse_frame();
  const int64_t id = b.c.movies.empty() ? 0 : b.c.movies[b.c.movies.size() / 2];
  run_page(state, "/api/movies/" + std::to_string(id));
}
BENCHMARK(BM_BrowseMoviePage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseShowPage(benchmark::State& state) {
  auto& b = browse_frame();
  const int64_t id = b.c.shows.empty() ? 0 : b.c.shows[b.c.shows.size() / 2];
  run_page(state, "/api/shows/" + std::to_string(id));
}
BENCHMARK(BM_BrowseShowPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseSeasonPage(benchmark::State& state) {
  auto& b = browse_frame();
  const int64_t id = b.c.shows.empty() ? 0 : b.c.shows[b.c.shows.size() / 2];
  run_page(state, "/api/shows/" + std::to_string(id) + "/seasons/1");
}
BENCHMARK(BM_BrowseSeasonPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseListMovies(benchmark::State& state) {
  auto& b = browse_frame();
  run_page(state, "/api/libraries/" + std::to_string(b.c.movie_library) +
                      "/movies?offset=20000&limit=100");
  // What the shared snapshot costs: bytes per title it holds, and the
  // process's resident memory at fixture size.
  auto snap = b.snapshots->library(vc::Context(), b.c.movie_library);
  auto tv = b.snapshots->library(vc::Context(), b.c.tv_library);
  if (snap && tv) {
    const size_t titles = (*snap)->movies.size() + (*tv)->shows.size();
    state.counters["bytes_per_title"] =
        static_cast<double>((*snap)->bytes() + (*tv)->bytes()) / static_cast<double>(titles);
  }
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) == 2)
      state.counters["rss_mb"] = static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
    std::fclose(f);
  }
}
BENCHMARK(BM_BrowseListMovies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseListShows(benchmark::State& state) {
  auto& b = browse_frame();
  run_page(state,
           "/api/libraries/" + std::to_string(b.c.tv_library) + "/shows?offset=500&limit=100");
}
BENCHMARK(BM_BrowseListShows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The library grid: 100 cards at offset 20,000 in title order, and the same
// page sorted by year (the other keys cost the same).
void BM_BrowseGridTitle(benchmark::State& state) {
  auto& b = browse_frame();
  run_page(state,
           "/api/libraries/" + std::to_string(b.c.movie_library) + "/items?offset=20000&limit=100");
  // What the shared cards cost, with the index and the orders made so far.
  auto movies = b.snapshots->cards(vc::Context(), b.c.movie_library, "movie");
  auto shows = b.snapshots->cards(vc::Context(), b.c.tv_library, "tv");
  if (movies && shows) {
    const size_t bytes = (*movies)->bytes() + (*shows)->bytes();
    const size_t cards = (*movies)->columns.size() + (*shows)->columns.size();
    state.counters["cards_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.counters["cards_bytes_per_title"] =
        static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(cards, 1));
  }
}
BENCHMARK(BM_BrowseGridTitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseGridYear(benchmark::State& state) {
  auto& b = browse_frame();
  run_page(state, "/api/libraries/" + std::to_string(b.c.movie_library) +
                      "/items?sort=year&offset=20000&limit=100");
}
BENCHMARK(BM_BrowseGridYear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseGridShows(benchmark::State& state) {
  auto& b = browse_frame();
  run_page(state,
           "/api/libraries/" + std::to_string(b.c.tv_library) + "/items?offset=500&limit=100");
}
BENCHMARK(BM_BrowseGridShows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The home screen's counts and sizes of both libraries, as Home reads them.
void BM_BrowseLibraryCounts(benchmark::State& state) {
  auto& b = browse_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    auto movies = b.snapshots->counts(ctx, b.c.movie_library);
    auto shows = b.snapshots->counts(ctx, b.c.tv_library);
    if (!movies || !shows) {
      state.SkipWithError("counts failed");
      return;
    }
    benchmark::DoNotOptimize(movies);
    benchmark::DoNotOptimize(shows);
  }
}
BENCHMARK(BM_BrowseLibraryCounts)->Unit(benchmark::kMillisecond);

void BM_BrowseSearchCommonWord(benchmark::State& state) {
  run_page(state, "/api/search?q=" + std::string(vc::db::kCommonWord));
  // What the remembered search titles of every library cost.
  auto& b = browse_frame();
  if (auto titles = b.snapshots->search_titles(vc::Context())) {
    const size_t n =
        (*titles)->movies.size() + (*titles)->shows.size() + (*titles)->episodes.size();
    state.counters["search_mb"] = static_cast<double>((*titles)->bytes()) / (1024.0 * 1024.0);
    state.counters["search_bytes_per_title"] =
        static_cast<double>((*titles)->bytes()) / static_cast<double>(std::max<size_t>(n, 1));
  }
}
BENCHMARK(BM_BrowseSearchCommonWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseSearchRareWord(benchmark::State& state) {
  run_page(state, "/api/search?q=" + std::string(vc::db::kRareWord));
}
BENCHMARK(BM_BrowseSearchRareWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Searches side by side: the same rare-word search on 1 and on 32 threads
// at once. cpu_us_per_search is the process's CPU time over every search
// made; what the searches share (a lock, a counter, the allocator) shows as
// that figure rising with the threads (goal: at 32 at most 1.5 times the
// figure at 1).
void BM_BrowseSearchSideBySide(benchmark::State& state) {
  auto& b = browse_frame();
  if (state.thread_index() == 0 && b.error.empty()) run_once(b, kRareSearch);
  timespec t0{};
  if (state.thread_index() == 0) ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t0);
  run_page(state, kRareSearch);
  if (state.thread_index() != 0) return;
  timespec t1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t1);
  const double cpu_us = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e6 +
                        static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e3;
  const double searches = static_cast<double>(state.iterations()) * state.threads();
  if (searches > 0) state.counters["cpu_us_per_search"] = cpu_us / searches;
}
BENCHMARK(BM_BrowseSearchSideBySide)
    ->Arg(0)
    ->Threads(1)
    ->Threads(32)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One- and two-letter searches and a blank one, which the index alone
// cannot answer: the scan runs over the remembered names (target 20 ms).
void BM_BrowseSearchOneLetter(benchmark::State& state) {
  run_page(state, "/api/search?q=e");
}
BENCHMARK(BM_BrowseSearchOneLetter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A letter no title holds: the index finds nothing and the scan has to
// look at every remembered name (goal 5 ms over HTTP, as the one above).
void BM_BrowseSearchLetterMatchingNothing(benchmark::State& state) {
  run_page(state, "/api/search?q=q");
}
BENCHMARK(BM_BrowseSearchLetterMatchingNothing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseSearchTwoLetters(benchmark::State& state) {
  run_page(state, "/api/search?q=ro");
}
BENCHMARK(BM_BrowseSearchTwoLetters)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseSearchBlank(benchmark::State& state) {
  run_page(state, "/api/search?q=%20");
}
BENCHMARK(BM_BrowseSearchBlank)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The write of an after-change benchmark, outside the timing: the first
// film gets the n-th new title. False (with the run skipped) on a failure.
bool rename_first_film(benchmark::State& state, BrowseFrame& b, int64_t n) {
  state.PauseTiming();
  auto st = b.q->exec(vc::Context{}, "UPDATE movies SET title = ? WHERE id = ?",
                      "Renamed " + std::to_string(n), b.c.movies.front());
  state.ResumeTiming();
  if (!st) state.SkipWithError(st.error().message().c_str());
  return static_cast<bool>(st);
}

// A page asked right after a write: each iteration renames one film
// (outside the timing) and asks for the page, which has to rebuild the
// library's snapshot (and, for the grid, its index and the order asked).
void after_change(benchmark::State& state, const std::string& target) {
  auto& b = browse_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{
      .target = target, .headers = {{"Authorization", "Bearer " + b.tokens[state.range(0)]}}};
  const auto handler = b.frame.router->handler();
  int64_t n = 0;
  for (auto _ : state) {
    if (!rename_first_film(state, b, ++n)) return;
    auto sent = vc::api::testing::run(handler, req);
    if (sent.status != 200) {
      state.SkipWithError(("status " + std::to_string(sent.status)).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent);
  }
}

void BM_BrowseListMoviesAfterChange(benchmark::State& state) {
  auto& b = browse_frame();
  after_change(state, "/api/libraries/" + std::to_string(b.c.movie_library) +
                          "/movies?offset=20000&limit=100");
}
BENCHMARK(BM_BrowseListMoviesAfterChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BrowseGridAfterChange(benchmark::State& state) {
  auto& b = browse_frame();
  after_change(state, "/api/libraries/" + std::to_string(b.c.movie_library) +
                          "/items?offset=20000&limit=100");
}
BENCHMARK(BM_BrowseGridAfterChange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The search titles of every library built again after a film was
// renamed, as the first search after a write waits for them.
void BM_BrowseSearchTitlesAfterChange(benchmark::State& state) {
  auto& b = browse_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::Context ctx;
  int64_t n = 0;
  for (auto _ : state) {
    if (!rename_first_film(state, b, ++n)) return;
    auto titles = b.snapshots->search_titles(ctx);
    if (!titles) {
      state.SkipWithError(titles.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(titles);
  }
}
BENCHMARK(BM_BrowseSearchTitlesAfterChange)->Unit(benchmark::kMillisecond);

// Every page of the movie grid in title order, as a person scrolling the
// whole library asks for them: the median and 99th percentile of one page
// over all 500 pages (counters p50_ms and p99_ms).
void BM_BrowseGridEveryPage(benchmark::State& state) {
  auto& b = browse_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const auto handler = b.frame.router->handler();
  const std::string base = "/api/libraries/" + std::to_string(b.c.movie_library) + "/items?offset=";
  std::vector<double> ms;
  for (auto _ : state) {
    for (int64_t offset = 0; offset < 50'000; offset += 100) {
      const vc::api::testing::TestRequest req{
          .target = base + std::to_string(offset) + "&limit=100",
          .headers = {{"Authorization", "Bearer " + b.tokens[state.range(0)]}}};
      const auto t0 = std::chrono::steady_clock::now();
      auto sent = vc::api::testing::run(handler, req);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (sent.status != 200) {
        state.SkipWithError(("status " + std::to_string(sent.status)).c_str());
        return;
      }
      benchmark::DoNotOptimize(sent);
    }
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_BrowseGridEveryPage)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(vc::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Related titles and people at home-server size: the catalogue fixture
// (50,000 movies) with 10 tags on every movie, keywords shared by 500 titles
// and, for half the movies, by 5,000. Targets: More like this of a movie
// with about 500 candidates at most 5 ms; getMovieRelated through the frame
// at most 8 ms; getPerson of a person in 200 titles at most 3 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "access/service.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "related/scoring.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Set as the default logger before the server data is built, so log output adds nothing to the
// timings.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// The person the page benchmark asks for.
constexpr int64_t kPerson = 990001;

// Member order matters. pool and q point into bench, and the frame is handed raw pointers to
// limits and snapshots, so frame is declared after them and is destroyed first.
struct RelatedFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token;
  int64_t movie = 0;  // a movie with about 550 candidates
  // Empty once build has succeeded. The benchmarks test it before they use the other members.
  std::string error;

  // A constructor has no status to return, so a failed build is kept as text and turned into a
  // skipped benchmark later.
  RelatedFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  // TRY leaves at the first failure, so after an error the later members keep their empty
  // defaults.
  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    const std::string checked = vc::db::format_time(vc::Time::now().add(-24h));
    // Ten tags a movie, numbered by its place n in id order.
    TRY(q->exec(ctx,
                "CREATE TEMP TABLE n AS SELECT id, row_number() OVER (ORDER BY id) - 1 AS n "
                "FROM movies"));
    TRY(q->exec(ctx, "UPDATE movies SET related_checked_at = ?", checked));
    // The modulus or divisor sets how many titles share a value: with 50,000 movies, n % 100 puts
    // each k keyword on 500 titles, n / 5000 each u keyword on 5,000, and n % 1000 below 25,000
    // each v keyword on 25.
    TRY(q->exec(ctx,
                "INSERT INTO movie_tags (movie_id, kind, value, rank) "
                "SELECT id, 'keyword', 'k' || (n % 100), 0 FROM n UNION ALL "
                "SELECT id, 'keyword', 'u' || (n / 5000), 0 FROM n WHERE n >= 25000 UNION ALL "
                "SELECT id, 'keyword', 'v' || (n % 1000), 0 FROM n WHERE n < 25000 UNION ALL "
                "SELECT id, 'genre', 'g' || (n % 7), 0 FROM n UNION ALL "
                "SELECT id, 'genre', 'h' || (n % 11), 0 FROM n UNION ALL "
                "SELECT id, 'language', CASE WHEN n % 3 = 0 THEN 'fr' ELSE 'en' END, 0 FROM n "
                "UNION ALL "
                "SELECT id, 'person', 'p' || ((n * 7 + j) % 20000), j FROM n, "
                "(SELECT 0 AS j UNION ALL SELECT 1 UNION ALL SELECT 2) UNION ALL "
                "SELECT id, 'director', 'd' || (n % 5000), 0 FROM n"));
    // The person in 200 titles, with a picture on some of them.
    TRY(q->exec(ctx,
                "INSERT INTO movie_cast (movie_id, billing, person_id, name, character, "
                "profile_path) SELECT id, 0, ?, 'Bench Person', 'Part ' || n, "
                "CASE WHEN n % 7 = 0 THEN '/p.jpg' END FROM n WHERE n % 250 = 3",
                kPerson));
    // With n = 100 the movie carries k0 and v100. It lies below 25,000, so it has no u keyword,
    // and the 25 titles of v100 are already among the 500 of k0. The temporary table n exists only
    // on the connection that created it.
    movie = TRY(q->query_one<int64_t>(ctx, "SELECT id FROM n WHERE n = 100"));

    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    // Starts from the bench server's own set and replaces what these routes need. This has to be
    // finished before New, which takes d by move.
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    d.snapshots = snapshots.get();
    frame = vc::api::New(std::move(d));
    // The session comes from the same auth service the frame signs in with, so the frame accepts
    // the token.
    token =
        TRY(auth->create_session(ctx, c.people.front(), vc::auth::Client{.kind = "device"})).token;
    return vc::ok();
  }
};

// Built on the first call and then shared, because the library may run a benchmark function
// several times while it settles the iteration count.
RelatedFrame& related_frame() {
  static RelatedFrame shared;
  return shared;
}

// Calls the scoring directly, without router or sign-in, so the difference from
// BM_RelatedMovieRoute is the cost of the frame.
void BM_RelatedMovieFor(benchmark::State& state) {
  auto& b = related_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::Context ctx;
  size_t shown = 0;
  for (auto _ : state) {
    auto r = vc::related::movie_for(ctx, *b.q, b.movie, vc::Time::now());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    shown = r->similar.size();
    benchmark::DoNotOptimize(r);
  }
  // A count of 0 here would show that the time was spent on an empty answer.
  state.counters["similar"] = static_cast<double>(shown);
}
BENCHMARK(BM_RelatedMovieFor)->Unit(benchmark::kMillisecond);

// The request and handler are made once outside the loop. A status other than 200 ends the run, so
// the time of an error reply is not reported as a result.
void run_page(benchmark::State& state, const std::string& target) {
  auto& b = related_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{.target = target,
                                          .headers = {{"Authorization", "Bearer " + b.token}}};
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

void BM_RelatedMovieRoute(benchmark::State& state) {
  // After a failed build movie is still 0, but run_page checks error before it sends anything.
  run_page(state, "/api/movies/" + std::to_string(related_frame().movie) + "/related");
}
BENCHMARK(BM_RelatedMovieRoute)->Unit(benchmark::kMillisecond);

// The cast rows go to movies with n % 250 = 3, which is 200 titles out of 50,000.
void BM_PersonPage(benchmark::State& state) {
  run_page(state, "/api/people/" + std::to_string(kPerson));
}
BENCHMARK(BM_PersonPage)->Unit(benchmark::kMillisecond);

}  // namespace

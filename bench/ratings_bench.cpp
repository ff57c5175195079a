// Review scores at the catalogue fixture (50,000 movies, 2,000 shows), with
// every title scored by four sources: a title page's scores, the admin's
// status, the lead rewrite after the sources change, and one batch of 100
// titles fetched from the fake MDBList and stored.
#include <benchmark/benchmark.h>

#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "mdblist/client.h"
#include "mdblist/fake_mdblist.h"
#include "must.h"
#include "ratings/service.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tmdb/client.h"

namespace {

// enabled refuses each level and handle drops whatever still arrives, so log output stays out of
// the timings.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Members are destroyed in reverse order, so service goes before the client, queries and pool it
// borrows from; keep a borrower below what it borrows. A failure before the service is made leaves
// error set and service null, so a benchmark must look at error first.
struct ScoredCatalogue {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::mdblist::FakeMdblist fake{{.remaining = 1000000}};
  std::unique_ptr<vc::mdblist::Client> mdb;
  std::unique_ptr<vc::ratings::Service> service;
  int64_t tmdb_id = 0;
  std::string error;

  ScoredCatalogue() {
    using namespace std::chrono_literals;
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    pool = vc::bench::must(vc::db::open_busy(dir.file("bench.db"), 5s), "open the database");
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      error = st.error().message();
      return;
    }
    q = std::make_unique<vc::db::Queries>(*pool);
    if (auto built = vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()); !built) {
      error = built.error().message();
      return;
    }
    // Four scores for every title, fetched a day ago and due in a month.
    auto st = q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      // Two kinds with four sources each make eight inserts of scores, and each kind adds one of
      // fetch records. The table name is joined into the SQL because a name cannot be bound as a
      // parameter; it is one of two fixed words. DISTINCT gives a tmdb_id held by several rows one
      // score per source.
      for (std::string_view kind : {"movie", "show"}) {
        const std::string table = kind == "movie" ? "movies" : "shows";
        for (auto [source, value] : {std::pair{"tomatoes", 91.0}, std::pair{"popcorn", 85.0},
                                     std::pair{"imdb", 7.7}, std::pair{"metacritic", 70.0}}) {
          TRY(tx.exec(ctx,
                      "INSERT OR IGNORE INTO title_ratings (media_type, tmdb_id, source, value, "
                      "score, votes, url) SELECT DISTINCT ?, tmdb_id, ?, ?, 80, 1234, "
                      "'https://www.imdb.com/title/tt1/' FROM " +
                          table,
                      kind, source, value));
        }
        // The lead stored here is the first source above, tomatoes at 91. next_at lies in 2099, so
        // titles do not come due by themselves; BM_RatingsFetchBatch picks its batch by setting
        // theirs back to 2000.
        TRY(tx.exec(ctx,
                    "INSERT OR IGNORE INTO title_ratings_fetches (media_type, tmdb_id, "
                    "fetched_at, next_at, lead_source, lead_value) SELECT DISTINCT ?, tmdb_id, "
                    "'2026-03-04T00:00:00.000Z', '2099-01-01T00:00:00.000Z', 'tomatoes', 91 "
                    "FROM " +
                        table,
                    kind));
      }
      return vc::ok();
    });
    if (!st) {
      error = st.error().message();
      return;
    }
    (void)q->set_setting(ctx, "ratings.enabled", "1");
    mdb = vc::mdblist::Client::create(
        {.key = "demo",
         .base_url = fake.base_url(),
         .limiter = std::make_shared<vc::httpx::TokenBucket>(1e6, 1000000)});
    service = std::make_unique<vc::ratings::Service>(
        *q, vc::ratings::ServiceOptions{.mdb = mdb.get(), .changes = &pool->changes()});
    // A failed load sets error without leaving the constructor, so the look-up below still runs.
    if (auto loaded = service->load(ctx); !loaded) error = loaded.error().message();
    // Takes a movie halfway down the table: of 50,000 rows it passes over 25,000. If the look-up
    // fails, tmdb_id stays 0.
    auto id = q->query_one<int64_t>(
        ctx, "SELECT tmdb_id FROM movies LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM movies)");
    if (id) tmdb_id = *id;
  }
};

// Built on the first call and shared by the benchmarks here, so whatever one of them changes, such
// as the source order or the due dates, the next one finds.
ScoredCatalogue& catalogue() {
  static ScoredCatalogue c;
  return c;
}

// Goal: at most 0.3 ms.
void BM_RatingsForTitle(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto r = c.service->for_title(ctx, "movie", c.tmdb_id, "2001-01-01");
    // Four is the number of sources stored per title, so a title without its full scores ends the
    // run instead of giving too good a time.
    if (!r || r->size() != 4) return state.SkipWithError("no scores");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RatingsForTitle)->Unit(benchmark::kMicrosecond);

// The status behind GET /api/rating-sources. Goal: at most 30 ms.
void BM_RatingsOverview(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto o = c.service->overview(ctx);
    if (!o) return state.SkipWithError(o.error().message().c_str());
    benchmark::DoNotOptimize(o);
  }
}
BENCHMARK(BM_RatingsOverview)->Unit(benchmark::kMillisecond);

// Every title's lead rewritten after the sources change. Goal: at most 2 s.
void BM_RatingsLeadRewrite(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const vc::Context ctx;
  bool flip = false;
  for (auto _ : state) {
    // Turned at each pass so that two passes in a row do not ask for the same order. flip starts
    // false, so the first pass puts imdb ahead of the stored tomatoes leads, and after four passes
    // tomatoes is in front again.
    flip = !flip;
    std::vector<std::string> keys = flip ? std::vector<std::string>{"imdb", "tomatoes"}
                                         : std::vector<std::string>{"tomatoes", "imdb"};
    if (auto st = c.service->set_sources(ctx, keys); !st)
      return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_RatingsLeadRewrite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(4));

// One batch of 100 movies made due, asked of the fake MDBList and stored
// (the look-up on 127.0.0.1 included). Goal: the store at most 50 ms.
void BM_RatingsFetchBatch(benchmark::State& state) {
  auto& c = catalogue();
  if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
  const vc::Context ctx;
  (void)c.service->run_once(ctx);  // the weekly sweep, outside the figures
  for (auto _ : state) {
    // Making the rows due is untimed. LIMIT 100 has no ORDER BY, so two passes may pick the same
    // titles.
    state.PauseTiming();
    (void)c.q->exec(ctx,
                    "UPDATE title_ratings_fetches SET next_at = '2000-01-01T00:00:00.000Z' "
                    "WHERE media_type = 'movie' AND tmdb_id IN (SELECT tmdb_id FROM "
                    "title_ratings_fetches WHERE media_type = 'movie' LIMIT 100)");
    state.ResumeTiming();
    // more is not looked at: a pass is one call, even if work is left over.
    auto [more, st] = c.service->run_once(ctx);
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_RatingsFetchBatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(20));

}  // namespace

// GET /api/me/rows/home through the route with a real session, at the
// catalogue fixture (50,000 movies, 2,000 shows, 100,000 episodes) with six
// household lists of 50 entries, two watchlists of 100 and a saved layout
// and styles: the catalogue, both layouts and their styles, the merge and
// the list counts. Target: median at most 2 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "access/service.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "lists/service.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Reports itself disabled at every level and drops any record it is still handed, so logging from
// the route stays out of the benchmark's output.
struct Quiet : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Members are destroyed in reverse order, so the frame goes before the store and limits it holds
// as raw pointers, and the bench server, which owns what pool and q point to, goes after all of
// them.
struct RowLayoutFixture {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::settings::Store> store;
  std::shared_ptr<vc::auth::Service> auth;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token;
  std::string error;

  // A constructor can't return a Status, so a failed build leaves its message in error; an empty
  // error means the fixture is ready.
  RowLayoutFixture() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Quiet>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  // Without an owner the list's owner_id is NULL, which makes it a household list.
  vc::Status list(const vc::Context& ctx, std::optional<int64_t> owner, std::string_view kind,
                  int entries, int seed) {
    const int64_t id = TRY(q->query_one<int64_t>(
        ctx,
        "INSERT INTO media_lists (owner_id, screen, name, source_kind, media_type) VALUES (?, "
        "'home', 'List', ?, 'all') RETURNING id",
        owner, kind));
    // The recursion stops at entries - 1, so 50 entries get ranks 0 to 49. Each rank picks a movie
    // by its offset from the smallest id: seed 1 at rank 2 gives 397 + 26 = 423. SQLite needs the
    // WHERE true, or it would read ON CONFLICT as a join condition of the SELECT.
    return q->exec(ctx,
                   "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
                   "INSERT INTO media_list_entries (list_id, rank, media_type, tmdb_id, title, "
                   "added_at) SELECT ?1, i, 'movie', (SELECT tmdb_id FROM movies WHERE id = "
                   "(SELECT MIN(id) FROM movies) + (?2 * 397 + i * 13) % 50000), 'Title', "
                   "'2026-01-01T00:00:00.000Z' FROM n WHERE true ON CONFLICT DO NOTHING",
                   id, seed, entries - 1);
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    const int64_t person = c.people.front();
    for (int l = 0; l < 6; ++l) TRY(list(ctx, std::nullopt, "tmdb", 50, l));
    // Seeds 10 and 11 start at offsets 3970 and 4367, clear of the household lists, whose offsets
    // end at 5 * 397 + 49 * 13 = 2622.
    for (int l = 0; l < 2; ++l) TRY(list(ctx, person, "watchlist", 100, 10 + l));
    TRY(q->upsert_user_preference(
        ctx, person, "rows.home",
        R"([{"id":"recentlyAddedMovies"},{"id":"continue","hidden":true}])"));
    TRY(q->upsert_user_preference(ctx, person, "rows.home.styles",
                                  R"({"recentlyReleased":"poster"})"));
    // The household default sits beside the person's own layout, so the request has two layouts to
    // merge.
    TRY(q->set_setting(ctx, "rows.default.home", R"([{"id":"recentlyAired"}])"));
    // Runs after the inserts so the query planner's statistics cover the lists too.
    TRY(q->exec(ctx, "ANALYZE"));
    store = std::make_unique<vc::settings::Store>(*q);
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    token = TRY(auth->create_session(ctx, person, vc::auth::Client{.kind = "device"})).token;
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.settings = store.get();
    // The list service over the catalogue, without a refresh loop.
    d.lists = std::make_shared<vc::lists::Service>(*q, vc::lists::ServiceOptions{});
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }
};

void BM_RowLayout(benchmark::State& state) {
  // Static because the library calls this function again for each repetition; the catalogue is
  // built once, before the timed loop.
  static RowLayoutFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto h = f.frame.router->handler();
  size_t rows = 0;
  for (auto _ : state) {
    vc::api::testing::TestRequest r{.target = "/api/me/rows/home"};
    r.headers.emplace_back("Authorization", "Bearer " + f.token);
    auto sent = vc::api::testing::run(h, r);
    if (sent.status != 200) {
      state.SkipWithError(("status " + std::to_string(sent.status) + " " + sent.body).c_str());
      return;
    }
    // Parsing the reply is inside the timed loop, so its cost counts towards the result.
    rows = sent.json().as_object().at("rows").as_array().size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
// Only aggregates over the repetitions are printed, among them the median that the target is set
// on.
BENCHMARK(BM_RowLayout)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace

// Tonight's picks over the catalogue at home-server size (50,000 movies,
// 2,000 shows), with a gateway that answers at once. Targets: the
// shortlist of 50,000 cards with 30 finished titles in at most 30 ms, a
// whole pick job without the model in at most 150 ms, and getTonight with
// twelve picks in at most 10 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "access/service.h"
#include "aiviewing/state.h"
#include "aiviewing/tonight/tonight_input.h"
#include "api/ai/ai_tonight.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "integrations/off.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Times three parts of the nightly picks: the shortlist alone, the whole pick job, and the request
// that reads the picks back. The shortlist works on cards made in memory. The other two share one
// fixture with a real catalogue, a signed-in person and finished movies, where the gateway answers
// at once with a fixed reply, so the time is the server's own. The fixture also runs one pick job,
// so that the request has something to read whichever benchmark runs first.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Picks the first twelve shortlisted titles at once.
class AtOnce final : public vc::ai::Gateway {
 public:
  // Gives everyone a key, so that no job stops for want of one.
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    return vc::ai::Key{.whose = "server", .provider = "openai"};
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request&) override {
    // Builds the picks as JSON objects with a comma before all but the first. The doubled braces
    // are fmt's escape for one brace: the second entry comes out as ,{"number":2,"reason":"A
    // reason in a few words, 2."}
    std::string picks;
    for (int i = 1; i <= 12; ++i)
      picks += fmt::format("{}{{\"number\":{},\"reason\":\"A reason in a few words, {}.\"}}",
                           i > 1 ? "," : "", i, i);
    // The request is not read: the reply names numbers 1 to 12 whatever was shortlisted.
    return vc::ai::Reply{.form = R"({"taste":"t","picks":[)" + picks + "]}", .stop = "end"};
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }
};

// The frame and the pick job share one gateway and one viewing state. Members are destroyed in
// reverse order, so both go before the snapshots and limits that they reach through plain
// pointers.
struct TonightFrame {
  vc::testing::TempDir dir;
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::catalogue::CatalogueSnapshots> snapshots;
  std::shared_ptr<vc::ai::Gateway> gateway = std::make_shared<AtOnce>();
  std::shared_ptr<vc::aiviewing::ViewingState> viewing =
      std::make_shared<vc::aiviewing::ViewingState>();
  vc::integrations::Off no_requests;
  std::unique_ptr<vc::aiviewing::TonightFeature> tonight;
  vc::api::Frame frame;
  vc::db::Catalogue c;
  std::string token;
  int64_t person = 0;
  std::string error;

  TonightFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  // Stops at the first step that fails, and the constructor keeps its message. The finished movies
  // are taken at i * 97 % size, which spreads them out: with 50,000 movies, or the 5,000 of the
  // smoke form, they are at 0, 97, 194 and so on up to 2,813, with no repeats.
  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    d.snapshots = snapshots.get();
    d.ai_gateway = gateway;
    d.ai_viewing = viewing;
    frame = vc::api::New(std::move(d));
    person = c.people.front();
    // The session is made straight from the person's id, so no password is needed.
    token = TRY(auth->create_session(ctx, person, vc::auth::Client{.kind = "device"})).token;
    tonight = std::make_unique<vc::aiviewing::TonightFeature>(
        vc::aiviewing::TonightDeps{.gateway = gateway,
                                   .queries = *q,
                                   .viewing = viewing,
                                   .snapshots = snapshots.get(),
                                   .requests = no_requests});
    TRY(tonight->ensure_list(ctx, person));
    // Thirty finished movies, so the taste and the variety fill both run.
    for (size_t i = 0; i < 30 && i < c.movies.size(); ++i)
      TRY(q->exec(ctx,
                  "INSERT INTO watch_state (user_id, item_type, item_id, completed) "
                  "VALUES (?, 'movie', ?, 1) ON CONFLICT DO UPDATE SET completed = 1",
                  person, c.movies[i * 97 % c.movies.size()]));
    // Leaves picks for BM_GetTonight to find, and shows up a job that cannot run before anything
    // is timed.
    TRY(tonight->pick(ctx, false, vc::Time::now(), {.person = person}));
    return vc::ok();
  }
};

// Built at the first call, by whichever benchmark comes first, so running the shortlist alone does
// not pay for the catalogue.
TonightFrame& tonight_frame() {
  static TonightFrame shared;
  return shared;
}

void BM_TonightShortlist(benchmark::State& state) {
  static constexpr const char* kGenres[] = {"Drama",   "Comedy",   "Horror",    "Action",
                                            "Romance", "Thriller", "Animation", "Documentary",
                                            "Crime",   "Family"};
  // A fixed time keeps the ages of the cards, and so the work, the same in every run.
  const vc::Time now = vc::Time::from_civil(2026, 12, 11, 18, 0);
  std::vector<vc::catalogue::BrowseItem> cards(50000);
  for (size_t i = 0; i < cards.size(); ++i) {
    auto& c = cards[i];
    // One card in ten is a show: 5,000 shows and 45,000 movies.
    c.kind = i % 10 == 0 ? "show" : "movie";
    c.id = c.tmdb_id = static_cast<int64_t>(i + 1);
    c.title = fmt::format("Title {}", i);
    // The second genre changes only every ten cards, so the pairs vary: card 23 is Action and
    // Horror. Card 22 has Horror twice.
    c.genres = {kGenres[i % 10], kGenres[(i / 10) % 10]};
    c.rating = static_cast<double>(i % 97) / 10;
    // Years run from 1950 to 2026, so no title is newer than the fixed time above.
    c.year = 1950 + static_cast<int64_t>(i % 77);
    c.added_at = now.add(-std::chrono::hours(24 * static_cast<int64_t>(i % 400)));
    c.watched = i % 7 == 0;
  }
  std::vector<vc::catalogue::BrowseItem> finished(cards.begin(), cards.begin() + 30);
  std::vector<vc::Time> at;
  // Entry i is when finished[i] was finished, from one day back to thirty, newest first. The two
  // vectors must keep the same length and order.
  for (size_t i = 0; i < 30; ++i) at.push_back(now.add(-std::chrono::hours(24 * (i + 1))));
  for (auto _ : state)
    benchmark::DoNotOptimize(vc::aiviewing::tonight_shortlist_of(cards, finished, at, now));
}
BENCHMARK(BM_TonightShortlist)->Unit(benchmark::kMillisecond);

void BM_TonightPickJob(benchmark::State& state) {
  auto& b = tonight_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    auto st = b.tonight->pick(ctx, false, vc::Time::now(), {.person = b.person});
    // A job that fails may end early, so its time must not be counted as a result.
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_TonightPickJob)->Unit(benchmark::kMillisecond);

void BM_GetTonight(benchmark::State& state) {
  auto& b = tonight_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{.method = "GET",
                                          .target = "/api/me/tonight",
                                          .headers = {{"Authorization", "Bearer " + b.token}}};
  const auto handler = b.frame.router->handler();
  // One request before the loop takes on any work that only the first one has to do.
  benchmark::DoNotOptimize(vc::api::testing::run(handler, req));
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    // A 200 without picks would be cheaper to answer. Looking for a reason in the body makes sure
    // that picks were sent.
    if (sent.status != 200 || sent.body.find("\"reason\"") == std::string::npos) {
      state.SkipWithError(("status " + std::to_string(sent.status) + ": " + sent.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent);
  }
}
BENCHMARK(BM_GetTonight)->Unit(benchmark::kMillisecond);

}  // namespace

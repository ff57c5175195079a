// Ask the library and show recaps through the whole frame over the
// catalogue at home-server size (50,000 movies, 2,000 shows), with a real
// session, the library snapshots and a gateway that answers at once.
// Targets: askLibrary at most 40 ms, filterLibrary at most 30 ms,
// getShowRecap with a kept recap at most 3 ms, and the input of a recap of
// a 10-season show (200 episodes) built in at most 20 ms.
#include <benchmark/benchmark.h>

#include <chrono>

#include "access/service.h"
#include "aiviewing/recap/recap.h"
#include "aiviewing/recap/recap_input.h"
#include "api/ai/ai_viewing.h"
#include "api/frame.h"
#include "api/sign_in_link.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "catalogue/catalogue_snapshot.h"
#include "db/catalogue_fixture.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "smoke.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;

// Turns each level off, so neither the setup nor the requests spend time on log output.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

// Answers every question at once with a form read as unseen films of a decade.
class AtOnce final : public vc::ai::Gateway {
 public:
  vc::Result<vc::ai::Key> ready(const vc::Context&, const vc::ai::Person&,
                                std::string_view) override {
    return vc::ai::Key{.whose = "server", .provider = "openai"};
  }
  vc::Result<vc::ai::Reply> ask(const vc::Context&, const vc::ai::Person&, std::string_view,
                                const vc::ai::Request&) override {
    // The same form whatever the question says. Its kind, years and watched value are those that
    // BM_FilterLibrary sends itself, so both benchmarks select by the same terms.
    return vc::ai::Reply{
        .form = R"({"kind":"movie","genres":[],"yearFrom":1990,"yearTo":1999,)"
                R"("watched":"unwatched","sort":"rating","order":"default","understood":true})",
        .stop = "end"};
  }
  vc::Result<vc::ai::Status> status(const vc::Context&, const vc::ai::Person&) override {
    return vc::ai::off_status();
  }
};

// The frame is given bare pointers to limits and snapshots, so it is declared after them and
// destroyed before them.
struct ViewingFrame {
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
  int64_t show = 0;
  std::string error;

  // Keeps build's first failure as text; run_request reports it and skips the benchmark.
  ViewingFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    const vc::Context ctx;
    if (auto st = build(ctx); !st) error = st.error().message();
  }

  // The catalogue is filled first, because the session, the watched episode and the kept recap
  // below all use ids taken from it.
  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    c = TRY(vc::db::build_catalogue(ctx, *q, vc::bench::catalogue_size()));
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.access = limits.get();
    snapshots = std::make_unique<vc::catalogue::CatalogueSnapshots>(*q, pool->changes());
    d.snapshots = snapshots.get();
    d.ai_gateway = std::make_shared<AtOnce>();
    frame = vc::api::New(std::move(d));
    // The same person owns the session and the watch state below; otherwise the request would look
    // for a place that was never set.
    const int64_t person = c.people.front();
    token = TRY(auth->create_session(ctx, person, vc::auth::Client{.kind = "device"})).token;
    // A kept recap at the person's place in one show.
    show = c.shows[c.shows.size() / 2];
    // Picks the lowest episode of the lowest season above 0, so season 0 is never chosen: season 1
    // episode 1 comes before season 1 episode 2, and both before season 2.
    const auto ep = TRY(q->query_one<int64_t>(
        ctx,
        "SELECT e.id FROM episodes e JOIN seasons s ON s.id = e.season_id WHERE e.show_id = ? "
        "AND s.number > 0 ORDER BY s.number, e.number LIMIT 1",
        show));
    // The catalogue may already hold a row for this person and episode, so a conflict marks it
    // completed instead of failing.
    TRY(q->exec(ctx,
                "INSERT INTO watch_state (user_id, item_type, item_id, completed) "
                "VALUES (?, 'episode', ?, 1) ON CONFLICT DO UPDATE SET completed = 1",
                person, ep));
    // The place is worked out from the stored watch state and not assumed to be ep, as other
    // watched episodes may move it. The recap must be stored under the place that the request will
    // arrive at.
    const auto place = TRY(vc::aiviewing::recap_place_for(ctx, *q, person, show));
    // The fields of up_to are read just below, so an empty one has to end the setup here.
    if (!place.up_to) return vc::fail(vc::Error::internal("no place"));
    TRY(vc::db::put_recap(*q, ctx,
                          {.show_tmdb_id = place.show.tmdb_id,
                           .season_number = place.up_to->season_number,
                           .episode_number = place.up_to->episode_number,
                           .language = "en",
                           .story = "A story.",
                           .last_time = "Last time.",
                           .summaries = 1,
                           .made_at = "2026-01-01T00:00:00Z"}));
    return vc::ok();
  }
};

// The first caller pays for building the catalogue, outside any timed loop; later benchmarks share
// it.
ViewingFrame& viewing_frame() {
  static ViewingFrame shared;
  return shared;
}

// Common body of the three request benchmarks. It checks the setup error before using the token or
// router, which may be unset after a failure.
void run_request(benchmark::State& state, std::string method, std::string target,
                 std::string body) {
  auto& b = viewing_frame();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const vc::api::testing::TestRequest req{
      .method = std::move(method),
      .target = std::move(target),
      .headers = {{"Authorization", "Bearer " + b.token}, {"Content-Type", "application/json"}},
      .body = std::move(body)};
  const auto handler = b.frame.router->handler();
  // Once outside the timing, so the snapshots it needs are built.
  benchmark::DoNotOptimize(vc::api::testing::run(handler, req));
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    // An error answer could be much quicker than the real work, so the first one ends the
    // benchmark instead of lowering its average.
    if (sent.status != 200) {
      state.SkipWithError(("status " + std::to_string(sent.status) + ": " + sent.body).c_str());
      return;
    }
    benchmark::DoNotOptimize(sent);
  }
}

void BM_AskLibrary(benchmark::State& state) {
  // AtOnce ignores this text, so the time is the server's own work around the question, with no
  // wait for a model.
  run_request(state, "POST", "/api/ask", R"({"question":"films from the 90s I haven't seen"})");
}
BENCHMARK(BM_AskLibrary)->Unit(benchmark::kMillisecond);

void BM_FilterLibrary(benchmark::State& state) {
  run_request(state, "POST", "/api/ask/filter",
              R"({"filter":{"kind":"movie","yearFrom":1990,"yearTo":1999,"watched":"unwatched"}})");
}
BENCHMARK(BM_FilterLibrary)->Unit(benchmark::kMillisecond);

void BM_GetShowRecapKept(benchmark::State& state) {
  // The id is needed for the target before run_request checks for errors. If setup failed early it
  // is still 0, but no request is sent then.
  auto& b = viewing_frame();
  run_request(state, "GET", "/api/shows/" + std::to_string(b.show) + "/recap", "");
}
BENCHMARK(BM_GetShowRecapKept)->Unit(benchmark::kMillisecond);

// The input of a recap at the end of a 10-season show of 200 episodes,
// each with a summary of a few hundred characters.
void BM_RecapInput(benchmark::State& state) {
  // Filled by hand, so this benchmark needs neither the database nor the frame.
  vc::aiviewing::RecapPlace place;
  place.show.title = "A Long Show";
  place.show.overview = std::string(1200, 'o');
  // Ids are season * 100 + episode, from 101 to 1020, and stay distinct while a season has fewer
  // than 100 episodes. Each summary is 400 + 22 characters, so the 200 of them hold 84,400.
  for (int s = 1; s <= 10; ++s)
    for (int e = 1; e <= 20; ++e)
      place.story.push_back({.id = s * 100 + e,
                             .season_number = s,
                             .number = e,
                             .title = "An episode \"named\"",
                             .overview = std::string(400, 'x') + " and more words of it.",
                             .air_date = "2020-01-01"});
  // Must name the last episode made by the loops: 10 * 100 + 20 = 1020. With an earlier place, the
  // story list would run past it.
  place.up_to = vc::aiviewing::RecapEpisode{
      .episode_id = 1020, .season_number = 10, .episode_number = 20, .title = "The end"};
  vc::aiviewing::RecapSource source;
  source.about = {"Show: A Long Show (2010)", "Genres: Drama"};
  for (int i = 0; i < 20; ++i) source.cast.push_back("Someone, played by Someone Else");
  source.dialogue = std::string(40000, 'd');
  // Only recap_input is timed; place and source are built once and passed again on each pass.
  for (auto _ : state) benchmark::DoNotOptimize(vc::aiviewing::recap_input(place, source));
}
BENCHMARK(BM_RecapInput)->Unit(benchmark::kMillisecond);

}  // namespace

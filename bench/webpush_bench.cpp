// Web Push: one message encrypted for a browser with its VAPID token signed
// (the work of every push), and one sender pass over 1,000 browsers of 100
// people when nothing new has arrived (one listing and one feed read a
// person).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "access/service.h"
#include "auth/service.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "must.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "webpush/fake_push_service.h"
#include "webpush/notices.h"
#include "webpush/webpush.h"

namespace {

using namespace std::chrono_literals;

void BM_WebPushEncryptAndSign(benchmark::State& state) {
  auto keys = vc::bench::must(vc::webpush::Keys::make(), "make the keys");
  // Keys, client, browser and parsed endpoint are made once before the loop, so only the
  // encryption and the authorization header are timed.
  vc::webpush::Client client(keys, vc::webpush::new_http_client({}, {}), "mailto:admin@localhost");
  const auto browser = vc::webpush::FakeBrowser::make();
  const auto url = vc::bench::must(vc::webpush::check_endpoint("https://push.example/send/abc"),
                                   "check the endpoint");
  const std::string message =
      R"({"type":"new-episodes","title":"3 new episodes · Severance","body":"S2 E3 to E5",)"
      R"("path":"/shows/7/seasons/2/episodes/203","tag":"new-episodes:7"})";
  for (auto _ : state) {
    auto body = vc::webpush::encrypt(message, browser.p256dh, browser.auth);
    auto header = client.authorization(url);
    benchmark::DoNotOptimize(body);
    benchmark::DoNotOptimize(header);
    if (!body || !header) state.SkipWithError("encrypt or sign failed");
  }
}
BENCHMARK(BM_WebPushEncryptAndSign)->Unit(benchmark::kMicrosecond);

// 100 people (none an admin, none limited), each with a sign-in and 10
// browsers whose cursors are where the feed stands.
struct SenderFixture {
  // Members are destroyed in reverse order: push goes first, then the services it was given, then
  // the queries, the pool and the clock, and the folder with the database file last. Keep that
  // order when adding a member.
  vc::testing::TempDir dir;
  vc::Context ctx;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::access::Service> access;
  std::unique_ptr<vc::webpush::Notices> push;
  // A constructor has no status to return, so a failed step leaves its message here and returns
  // early with push still null. Check this before using push.
  std::string error;

  SenderFixture() {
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
    store = std::make_unique<vc::settings::Store>(*q);
    access = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    vc::auth::Service auth(*q, clock, vc::auth::ServiceOptions{.hash_params = {1024, 1, 1}});
    // One browser's keys serve all 1,000 subscriptions; the rows differ in their public id and
    // endpoint.
    const auto browser = vc::webpush::FakeBrowser::make();
    int n = 0;
    for (int u = 0; u < 100; ++u) {
      auto user = auth.create_user(ctx, fmt::format("person{}", u), "correct horse battery", false);
      auto s = auth.create_session(ctx, user->id, vc::auth::Client{.kind = "device"});
      if (!user || !s) {
        error = "could not make people";
        return;
      }
      // The subscription row names its session by token hash, which is read back from the table.
      // Each person has just the one session made above, so the query finds a single row.
      const std::string hash =
          vc::bench::must(q->query_one<std::string>(
                              ctx, "SELECT token_hash FROM sessions WHERE user_id = ?", user->id),
                          "read the session");
      // n runs on across people while i starts over, so person u gets numbers 10u to 10u + 9. For
      // n = 42 the public id is sub0000000000042, and no id or endpoint comes up twice.
      for (int i = 0; i < 10; ++i, ++n) {
        auto row = q->insert_push_subscription(
            ctx, {.public_id = fmt::format("sub{:013d}", n),
                  .user_id = user->id,
                  .session_hash = hash,
                  .endpoint = fmt::format("https://push.example/send/{}", n),
                  .p256dh = browser.p256dh_text(),
                  .auth = browser.auth_text(),
                  .label = "Chrome on macOS",
                  .after_arrival = 0,
                  .created_at = vc::db::format_time(clock.now())});
        if (!row) {
          error = row.error().message();
          return;
        }
      }
    }
    // Made last, from parts that must outlive it. The lookup returns an empty list without asking
    // DNS, and the clock is the one the rows were stamped with; nothing here moves it, so every
    // pass sees the same time.
    push = std::make_unique<vc::webpush::Notices>(vc::webpush::NoticesOptions{
        .queries = *q,
        .settings = *store,
        .access = access.get(),
        .log = vc::testing::LogRecorder::make().first,
        .allow = [](std::string_view) { return false; },
        .lookup = [](const vc::Context&, const std::string&)
            -> vc::Result<std::vector<std::string>> { return std::vector<std::string>{}; },
        .clock = &clock});
  }
};

void BM_WebPushSenderPassNothingNew(benchmark::State& state) {
  // Local, not shared: Google Benchmark may call this function several times while it settles the
  // iteration count, and each call builds its own database and people. That happens before the
  // loop and is not timed.
  SenderFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  f.push->check(f.ctx);  // the key is made once, outside the measure
  // The fixture adds no titles and the cursors stay at 0, so there is nothing to deliver and each
  // pass repeats the same work.
  for (auto _ : state) f.push->check(f.ctx);
}
BENCHMARK(BM_WebPushSenderPassNothingNew)->Unit(benchmark::kMillisecond);

}  // namespace

// Live sessions through their routes and the registry's sweep:
// - "live.m3u8" of a playing session through the media route (goal: at
//   most 2 ms);
// - a 2 s segment (8 Mbit/s, 2 MB) through the media route (goal: median
//   at most 5 ms);
// - one sweep over 200 playing sessions, each one's access checked again
//   (goal: at most 20 ms a tick).
// The sessions' worker is a stand-in that writes one segment and plays
// until stopped; the sign-in check is the real one.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "access/service.h"
#include "api/frame.h"
#include "api/livetv/live_tv_session_routes.h"
#include "api/sign_in_link.h"
#include "api/testing_frame.h"
#include "api/testing_http.h"
#include "auth/service.h"
#include "bench_server.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace {

using namespace std::chrono_literals;

// Builds one fixture, shared by the whole process, of fake tuners, sign-ins and 200 playing
// sessions, then times requests and sweeps against it. Its build keeps an order: tuners and their
// channels, the sign-in and access checks, the session registry, the sessions themselves, and last
// the API frame, which borrows the services. A failed build leaves its message in error, and each
// benchmark reads that before it uses the rest. Both route benchmarks go through fetch, which asks
// for files of the first session with the token of the sign-in that started it.
struct Discard : vc::log::Handler {
  bool enabled(int) const override { return false; }
  void handle(const vc::log::Record&) override {}
};

constexpr int kSessions = 200;
// 200 sessions over 4 sign-ins make 50 each, under the limit of 64. Raising kSessions above 256
// needs more sign-ins.
constexpr int kSignIns = 4;  // at most 64 sessions each
constexpr int kTuners = 7;
constexpr std::string_view kSegment = "segment-000000001.ts";

// Member order matters, because members are destroyed in reverse: the frame goes before the
// services it holds raw pointers to, and the registry before the cache folder, clock and tuners
// that it and its workers use.
struct LiveSessionsFrame {
  vc::testing::TempDir dir, cache;
  vc::testing::FakeClock clock;  // leases never lapse while the bench runs
  vc::bench::BenchServer bench;
  vc::db::Pool* pool = nullptr;
  vc::db::Queries* q = nullptr;
  std::unique_ptr<vc::settings::Store> store;
  std::vector<std::unique_ptr<vc::tuner::FakeTuner>> fakes;
  std::unique_ptr<vc::livetv::Service> tuners;
  std::shared_ptr<vc::auth::Service> auth;
  std::unique_ptr<vc::access::Service> limits;
  std::unique_ptr<vc::livetv::Sessions> sessions;
  vc::api::Frame frame;
  std::string token;
  std::string first;  // a session of the token's sign-in
  std::string error;

  LiveSessionsFrame() {
    vc::log::set_default(vc::log::Logger(std::make_shared<Discard>()));
    // A constructor can't return a Status, so a failure is kept as text; an empty error means the
    // fixture is ready.
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  // Closes the registry while all members still exist, as the workers reach the cache folder
  // through this. The pointer is null when build failed before creating it.
  ~LiveSessionsFrame() {
    if (sessions) sessions->close();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = &bench.server.pool();
    q = &bench.server.queries();
    store = std::make_unique<vc::settings::Store>(*q);
    // A tuner has at most 32 tuners: seven of them hold the 200 viewers.
    std::vector<vc::tuner::ConnectToEntry> redirect;
    for (int i = 0; i < kTuners; ++i) {
      vc::tuner::FakeTunerOptions o;
      o.address = fmt::format("192.168.77.{}", 10 + i);
      o.device_id = fmt::format("{:04d}ABCD", 1000 + i);
      o.tuners = 32;
      fakes.push_back(TRY(vc::tuner::FakeTuner::start(o)));
      for (auto& e : fakes.back()->connect_to()) redirect.push_back(e);
    }
    // One transport carries the redirects of all seven fakes, so the clients made below for
    // different tuner addresses can share it.
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(std::move(redirect))});
    tuners = std::make_unique<vc::livetv::Service>(*q, *store, [transport](std::string_view a) {
      return vc::tuner::Client::New(a, transport);
    });
    std::vector<std::string> channels;  // the "5.1" of each tuner
    for (const auto& f : fakes) {
      const std::string id = TRY(tuners->add(ctx, f->address(), "")).id;
      // The list covers each tuner added so far, so the source id has to match too. Without it,
      // the second pass would pick up the first tuner's 5.1 again. channels[k] therefore belongs
      // to fakes[k].
      for (const auto& c : TRY(tuners->channels(ctx, false)))
        if (c.number == "5.1" && c.source_id == id) channels.push_back(c.id);
    }
    if (channels.size() != static_cast<size_t>(kTuners))
      return vc::fail(vc::Error::internal("a tuner has no channel 5.1"));
    auth = std::make_shared<vc::auth::Service>(*q, vc::system_clock(), vc::auth::ServiceOptions{});
    auto owner = TRY(auth->create_user(ctx, "owner", "correct horse battery", true));

    vc::livetv::SessionOptions so;
    limits = std::make_unique<vc::access::Service>(*q, vc::log::Logger(nullptr));
    so.validate = vc::api::live_sign_in(*auth, *limits);
    so.dir = cache.path();
    // 8 Mbit/s for 2 s is 16 Mbit, or 2,000,000 bytes. The worker below captures it by value
    // because workers outlive this call. Each session writes its own copy, so 200 sessions take
    // about 400 MB under the cache folder until they stop.
    const std::string segment(2'000'000, 'G');
    sessions = std::make_unique<vc::livetv::Sessions>(
        *tuners, *q, std::move(so),
        [this, segment](vc::livetv::Sessions& reg,
                        const std::shared_ptr<vc::livetv::LiveSession>& s) {
          const std::string folder = cache.path() + "/" + s->id;
          std::filesystem::create_directories(folder);
          // The temporary stream is closed at the end of this statement, so the segment is
          // complete on disk before set_playing announces the session.
          std::ofstream(folder + "/" + std::string(kSegment), std::ios::binary) << segment;
          std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n";
          // Lists 30 segments, a minute of video, though only the first exists on disk. Number 1
          // padded to nine digits gives the name in kSegment, and the two must stay in step for
          // the segment route to find its file.
          for (int i = 1; i <= 30; ++i)
            playlist += fmt::format("#EXTINF:2.000000,\nsegment-{:09d}.ts\n", i);
          reg.set_playing(*s, std::make_shared<const std::string>(std::move(playlist)));
          // Holds the worker, and with it the session's playing state, until the session's context
          // ends; the folder is removed only then.
          s->ctx().wait();
          std::error_code ec;
          std::filesystem::remove_all(folder, ec);
        },
        clock);
    for (int n = 0; n < kSignIns; ++n) {
      auto grant = TRY(auth->create_session(ctx, owner.id, vc::auth::Client{.kind = "device"}));
      if (n == 0) token = grant.token;
      const vc::livetv::Owner who{
          .user_id = owner.id, .sign_in_id = grant.session_id, .name = owner.name, .admin = true};
      // Steps by the number of sign-ins, so sign-in 1 starts sessions 1, 5, 9 up to 197. The
      // modulo below spreads them over the tuners: 200 over 7 gives 28 or 29 viewers each, within
      // a tuner's 32.
      for (int i = n; i < kSessions; i += kSignIns) {
        const std::string& channel = channels[static_cast<size_t>(i % kTuners)];
        auto v = TRY(
            sessions->start(ctx, channel, "", fmt::format("r{}", i), who, "Bench", std::nullopt));
        // Waits for each session before starting the next, so a finished build means that all 200
        // reached playing.
        auto playing = TRY(sessions->status_wait(ctx, v.id, 10s, who));
        if (playing.state != "playing") return vc::fail(vc::Error::internal("not playing"));
        // Set during the first pass, where n is 0, so it belongs to the sign-in whose token was
        // kept above.
        if (first.empty()) first = v.id;
      }
    }
    vc::api::Deps d = bench.set();
    d.auth_service = auth;
    d.auth = std::make_shared<vc::api::ServiceSignIn>(auth);
    d.settings = store.get();
    d.live_tv = tuners.get();
    d.live_tv_sessions = sessions.get();
    frame = vc::api::New(std::move(d));
    return vc::ok();
  }
};

LiveSessionsFrame& live_sessions_frame() {
  // Built on first use and then kept. The library may call a benchmark function several times
  // while it settles the iteration count, and a local fixture would start 200 sessions on each
  // call.
  static LiveSessionsFrame shared;
  return shared;
}

void fetch(benchmark::State& state, std::string_view name) {
  auto& f = live_sessions_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::api::testing::TestRequest req{
      .target = fmt::format("/api/live-tv/sessions/{}/hls/{}", f.first, name),
      .headers = {{"Authorization", "Bearer " + f.token}}};
  const auto handler = f.frame.router->handler();
  for (auto _ : state) {
    auto sent = vc::api::testing::run(handler, req);
    // Ends the run with the response body as its message, so a quick error reply isn't timed as a
    // served file.
    if (sent.status != 200) return state.SkipWithError(sent.body.c_str());
    benchmark::DoNotOptimize(sent);
  }
}

void BM_LivePlaylistRoute(benchmark::State& state) {
  fetch(state, "live.m3u8");
}
BENCHMARK(BM_LivePlaylistRoute)->Unit(benchmark::kMicrosecond);

void BM_LiveSegmentRoute(benchmark::State& state) {
  fetch(state, kSegment);
}
// The goal is a median, which needs repeated runs; only the aggregates are reported, not each
// repetition.
BENCHMARK(BM_LiveSegmentRoute)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(vc::bench::repetitions(5))
    ->ReportAggregatesOnly();

void BM_LiveSweep200(benchmark::State& state) {
  auto& f = live_sessions_frame();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) f.sessions->sweep(f.clock.now());
  // Checked after the timing loop: had sweeps ended sessions, later iterations would have covered
  // fewer than 200 and looked faster than they should.
  if (f.sessions->activity(true, {}).size() != kSessions)
    state.SkipWithError("the sweep stopped sessions");
}
BENCHMARK(BM_LiveSweep200)->Unit(benchmark::kMillisecond);

}  // namespace

// Automatic live quality's heartbeat through the registry (goal: median at
// most 1 ms, p99 at most 5 ms, also while an output is being prepared):
// one automatic session in shared mode over a stand-in capture, its
// outputs a stand-in worker that publishes a playlist and plays until
// stopped, the player reporting a steady stream each beat.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "livetv/live_capture.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace {

using namespace std::chrono_literals;

// A capture that never delivers: the automatic session only inspects it.
class IdleCapture final : public vc::livetv::LiveCapture {
 public:
  // Each capture has a cancel source of its own, made from the context it is given; close()
  // cancels it and so ends a waiting read().
  explicit IdleCapture(const vc::Context& ctx) : cancel_(ctx) {}
  // Blocks until the capture is cancelled and then fails with kCanceled; it never returns bytes or
  // an end of stream.
  vc::Result<size_t> read(std::span<char>) override {
    cancel_.context().wait();
    return vc::fail(vc::Error(vc::kCanceled));
  }
  // Constant, so a fork reports the same identity as the capture it came from.
  std::pair<std::string, int64_t> capture_identity() const override { return {"live:bench", 1}; }
  vc::Result<std::unique_ptr<vc::livetv::LiveCapture>> fork_capture(
      const vc::Context& ctx) override {
    return std::unique_ptr<vc::livetv::LiveCapture>(std::make_unique<IdleCapture>(ctx));
  }
  // Answers at once with fixed values and runs no ffprobe, so the source has a description though
  // no byte of it arrives.
  vc::Result<vc::livetv::SourceInfo> inspect(const vc::Context&, const std::string&) override {
    return vc::livetv::SourceInfo{.video_codec = "mpeg2video", .bitrate = 9'000'000};
  }
  vc::Result<vc::livetv::SourceInfo> inspect_fresh(const vc::Context& c,
                                                   const std::string& p) override {
    return inspect(c, p);
  }
  void close() override { cancel_.cancel(); }
  void wait_released() override {}

 private:
  vc::CancelSource cancel_;
};

struct AutomaticFrame {
  vc::testing::TempDir dir, cache;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::tuner::FakeTuner> fake;
  std::unique_ptr<vc::livetv::Service> tuners;
  std::unique_ptr<vc::livetv::Sessions> sessions;
  vc::livetv::Owner owner{.user_id = 1, .sign_in_id = "s-bench", .name = "Bench", .admin = true};
  std::string id;
  // Empty when build() succeeded. A constructor cannot return a Status, so the benchmark tests
  // this before it uses the session.
  std::string error;

  AutomaticFrame() {
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  ~AutomaticFrame() {
    // Runs before any member is destroyed: the validate callback reads owner through this, and
    // owner is destroyed ahead of sessions. The pointer is null when build() failed early.
    if (sessions) sessions->close();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    fake = TRY(vc::tuner::FakeTuner::start({}));
    // The client factory below keeps its own copy of the transport, as it outlives this local
    // variable.
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(fake->connect_to())});
    tuners = std::make_unique<vc::livetv::Service>(*q, *store, [transport](std::string_view a) {
      return vc::tuner::Client::New(a, transport);
    });
    TRY(tuners->add(ctx, fake->address(), ""));
    std::string channel;
    for (const auto& c : TRY(tuners->channels(ctx, false)))
      if (c.number == "5.1") channel = c.id;
    vc::livetv::SessionOptions so;
    // Every sign-in is answered with the one owner; the arguments are ignored.
    so.validate = [this](const vc::Context&, std::string_view) -> vc::Result<vc::livetv::Owner> {
      return owner;
    };
    so.dir = cache.path();
    so.share_sources = true;
    // The worker publishes its one-segment playlist at once, without writing that segment, and
    // then stays until the session's context ends.
    sessions = std::make_unique<vc::livetv::Sessions>(
        *tuners, *q, std::move(so),
        [](vc::livetv::Sessions& reg, const std::shared_ptr<vc::livetv::LiveSession>& s) {
          reg.set_playing(
              *s, std::make_shared<const std::string>(
                      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment-000000001.ts\n"));
          s->ctx().wait();
        },
        clock);
    // Set before start_automatic(), so that the session's shared source is an IdleCapture from the
    // start.
    sessions->set_shared_source_input(
        [](const vc::Context& c, std::string_view,
           std::string_view) -> vc::Result<std::unique_ptr<vc::io::Reader>> {
          return std::unique_ptr<vc::io::Reader>(std::make_unique<IdleCapture>(c));
        });
    vc::livetv::LiveProfile profile{
        .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
    auto v =
        TRY(sessions->start_automatic(ctx, channel, "bench", owner, "Bench", profile, 0, false));
    id = v.id;
    // Waits up to 10 s for the worker's set_playing(); a session in any other state fails the
    // build, so no beat is timed on it.
    auto w = TRY(sessions->status_wait(ctx, id, 10s, owner));
    if (w.state != "playing") return vc::fail(vc::Error::internal("the session did not play"));
    return {};
  }
};

void BM_LiveAutomaticHeartbeat(benchmark::State& state) {
  // Static because the library may call this function several times to settle the iteration count;
  // the session is built once and every call beats on it.
  static AutomaticFrame f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  // A steady player: 12 s buffered, no stalls, and 40 Mbit/s measured against a source of 9
  // Mbit/s. Nothing here advances the fake clock, so each beat meets the same time.
  const vc::livetv::AutomaticHeartbeat hb{.state = "playing",
                                          .buffered_ms = 12'000,
                                          .throughput_bps = 40'000'000,
                                          .throughput_age_ms = 500,
                                          .stalls = 0};
  for (auto _ : state) {
    auto v = f.sessions->heartbeat_automatic(vc::Context{}, f.id, f.owner, false, false, hb);
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_LiveAutomaticHeartbeat)->Unit(benchmark::kMicrosecond);

}  // namespace

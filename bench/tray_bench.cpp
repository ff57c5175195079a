// The tray's 1 s tick over its UI port (goal: at most 50 µs; it copies the
// backend's snapshot and never waits on the network), and the server's
// local status route with 50 live plays and 50 live TV viewers (goal: at
// most 1 ms at the 99th percentile).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "activity/tracker.h"
#include "api/assembly.h"
#include "api/frame/recordings_off.h"
#include "api/frame/tuners_off.h"
#include "api/playback/playback_routes.h"
#include "api/testing_http.h"
#include "netguard/guard.h"
#include "playback/sessions/manager_off.h"
#include "playstart/local_status.h"
#include "tray/window.h"

namespace {

using namespace vc;

// A layer that takes every call and draws nothing.
class NullUi final : public tray::Ui {
 public:
  bool dark_panel() override { return false; }
  bool show_icon(const std::string& tooltip, tray::Icon) override {
    // Marks the text as used, so the compiler can't drop the work of building the tooltip from the
    // measured tick.
    benchmark::DoNotOptimize(tooltip.data());
    return true;
  }
  void remove_icon() override {}
  void balloon(const std::string&, const std::string&) override {}
  void error(const std::string&) override {}
  void open_url(const std::string&) override {}
  void power(bool) override {}
  Status run(tray::UiEvents&) override { return ok(); }
  // The function is dropped, not queued: work handed over this way never runs, so it adds nothing
  // to a tick's time.
  void post(std::function<void()>) override {}
  void quit() override {}
};

// A backend whose state never moves. snapshot() returns snap by value, so each call pays for
// copying the plays and their strings, and that cost belongs to the tick being measured.
class StillBackend final : public tray::Backend {
 public:
  std::string log_path() const override { return "/d/Logs/server.log"; }
  void restart(bool) override {}
  void run(const Context&) override {}
  tray::Snapshot snapshot() const override { return snap; }
  tray::Snapshot snap;
};

// The snapshot is filled once before the loop and then left alone, so apart from the first tick
// the figure is for a tray whose data has not changed since the last one.
void BM_TrayTick(benchmark::State& state) {
  NullUi ui;
  StillBackend backend;
  tray::LocalStatus st{.version = "v3.2.1"};
  for (int i = 0; i < 7; ++i)
    st.plays.push_back({.user = "ada", .title = "Example · S01E03 Pilot", .mode = "transcode"});
  st.sessions = {{.encoder = "libx264"}};
  backend.snap = {.state = tray::State::Running, .port = 27587, .status = st};
  tray::App app(ui, backend, {.version = "v3.2.1"});
  for (auto _ : state) app.tick();
}
BENCHMARK(BM_TrayTick);

// sessions() returns a copy of the list, so a request that asks for the viewers also pays for
// copying them.
class Viewers final : public playstart::LiveTvActivity {
 public:
  bool offered() const override { return true; }
  std::vector<playstart::LiveViewer> sessions() override { return viewers; }
  std::vector<playstart::LiveViewer> viewers;
};

// Set-up happens once; each iteration then sends one request in process, with no socket, and times
// it with its own clock, because the library reports a mean and the goal is a percentile.
void BM_LocalStatus(benchmark::State& state) {
  activity::Tracker tracker{activity::TrackerOptions{}};
  // User ids run from 1 to 50 with a different name each, while all plays share file 7.
  for (int i = 0; i < 50; ++i)
    (void)tracker.begin(Context::background(), {.user_id = i + 1,
                                                .user_name = "person" + std::to_string(i),
                                                .file_id = 7,
                                                .item = {.type = "episode",
                                                         .title = "Pilot",
                                                         .show_title = "Example",
                                                         .season_number = 1,
                                                         .episode_number = 3},
                                                .stream = {.mode = "direct"}});
  auto live = std::make_shared<Viewers>();
  for (int i = 0; i < 50; ++i)
    live->viewers.push_back({.id = "lv" + std::to_string(i),
                             .user = "viewer",
                             .channel_number = "5.1",
                             .channel_name = "News",
                             .state = "playing",
                             .started = Time::from_civil(2026, 3, 5, 6, 0, 0)});
  api::Router router;
  api::RecordingsOff no_recorder;
  api::TunersOff no_tuners;
  playback::TranscoderOff no_transcoder;
  // Signed in nowhere, so no set-up question reaches a database.
  api::register_local_status(
      router,
      {.start = {.manager = no_transcoder, .tracker = tracker},
       .sign_in = std::shared_ptr<api::SignIn>(std::shared_ptr<api::SignIn>(), &api::sign_in_off()),
       .version = "v",
       .unreadable = {.shares = api::no_share_keeper(), .scanner = api::scanner_off()},
       .live_tv = live,
       .dvr = std::make_shared<playstart::DvrOff>(),
       .recorder = no_recorder,
       .tuners = no_tuners});
  auto guard = netguard::Guard::Default();
  // The guard wraps the router, so its checks are part of every timed request.
  const http::Handler h = guard->middleware(router.handler());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto sent = api::testing::run(h, {.target = "/api/playback/local"});
    benchmark::DoNotOptimize(sent.body.data());
    // The end time is read while the argument is worked out, before the vector grows, so a
    // reallocation never lands in a sample. It does count in the library's own loop time.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  // Each answer's own time: the goal is for the slow ones.
  std::sort(micros.begin(), micros.end());
  // The index is rounded down and relies on the sort above: 1,000 samples give 0.99 * 999 =
  // 989.01, so element 989, the 990th smallest. One sample gives element 0. At least one is
  // needed, since size() - 1 is unsigned.
  state.counters["p99_us"] =
      micros[static_cast<size_t>(0.99 * static_cast<double>(micros.size() - 1))];
}
BENCHMARK(BM_LocalStatus);

}  // namespace

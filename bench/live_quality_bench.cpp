// Automatic live quality, the adaptive ladder and the channel change:
// - the automatic heartbeat while the session's worker prepares another
//   output (goal: p50 at most 1 ms, p99 at most 5 ms; counters p50_us and
//   p99_us);
// - the ladder's FFmpeg over a 1080i MPEG-2 broadcast clip against one
//   FFmpeg run of its top rung alone and a plain 720 output (goal: the
//   ladder at least 1.2 times real time on one thread; counter speed, in
//   multiples of real time);
// - a channel change with overlap over the fake tuner's two tuners and the
//   real worker: from the request until the new channel's first segment is
//   read (goal: at most 12 s), until the old session has stopped after
//   that read (goal: at most 1 s), and how long both held a tuner.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "ffexec/ffexec.h"
#include "livetv/live_args.h"
#include "livetv/live_capture.h"
#include "livetv/live_family.h"
#include "livetv/live_plan.h"
#include "livetv/live_testing.h"
#include "livetv/live_worker.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double seconds_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- The heartbeat while an output is prepared ----

// A capture that never delivers: the automatic session only inspects it.
class QuietCapture final : public vc::livetv::LiveCapture {
 public:
  // The cancel source is the capture's own, so close() on one fork does not cancel the source of
  // another.
  explicit QuietCapture(const vc::Context& ctx) : cancel_(ctx) {}
  // Blocks until the capture is cancelled and then fails with kCanceled, so no data ever reaches
  // the caller.
  vc::Result<size_t> read(std::span<char>) override {
    cancel_.context().wait();
    return vc::fail(vc::Error(vc::kCanceled));
  }
  std::pair<std::string, int64_t> capture_identity() const override { return {"live:quiet", 1}; }
  vc::Result<std::unique_ptr<vc::livetv::LiveCapture>> fork_capture(
      const vc::Context& ctx) override {
    return std::unique_ptr<vc::livetv::LiveCapture>(std::make_unique<QuietCapture>(ctx));
  }
  // A fixed answer that names the codec alone; size, bitrate and sound keep the defaults of
  // SourceInfo.
  vc::Result<vc::livetv::SourceInfo> inspect(const vc::Context&, const std::string&) override {
    return vc::livetv::SourceInfo{.video_codec = "mpeg2video"};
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

// One segment of 2 s. The first output plays with this text, and build() later publishes it again
// with a "#" added, which HLS reads as a comment line, so the two texts differ.
constexpr std::string_view kPlaylist =
    "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment-000000001.ts\n";

// One automatic session whose first output plays at once; every later
// output takes its full 20 s to come up, so a step down stays in
// preparation while the heartbeats are timed.
struct PreparingFrame {
  vc::testing::TempDir dir, cache;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::tuner::FakeTuner> fake;
  std::unique_ptr<vc::livetv::Service> tuners;
  std::unique_ptr<vc::livetv::Sessions> sessions;
  vc::livetv::Owner owner{.user_id = 1, .sign_in_id = "s-bench", .name = "Bench", .admin = true};
  // Counts the outputs whose worker has started. Atomic because the worker callback raises it
  // while preparing() reads it from the benchmark's thread.
  std::atomic<int> outputs{0};
  std::string id;
  std::string error;

  PreparingFrame() {
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  ~PreparingFrame() {
    // The worker callback uses outputs and the validate callback uses owner, both through this.
    // Those members are destroyed ahead of sessions, so the registry is closed while they still
    // exist.
    if (sessions) sessions->close();
  }

  // Brings one session to the state the benchmark needs: first output playing, second output
  // started and held in preparation. A step that fails ends the build, and the constructor keeps
  // its message in error.
  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    fake = TRY(vc::tuner::FakeTuner::start({}));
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
    so.validate = [this](const vc::Context&, std::string_view) -> vc::Result<vc::livetv::Owner> {
      return owner;
    };
    so.dir = cache.path();
    so.share_sources = true;
    // The prepared output never becomes ready: the preparation must outlast
    // the timing however slow a busy machine makes it (a viewer's 20 s end it).
    so.automatic_start_deadline = std::chrono::hours(1);
    sessions = std::make_unique<vc::livetv::Sessions>(
        *tuners, *q, std::move(so),
        [this](vc::livetv::Sessions& reg, const std::shared_ptr<vc::livetv::LiveSession>& s) {
          // The old count decides: the first worker sees 0 and plays, the second sees 1 and only
          // waits. That waiting second output is what keeps the switch in preparation.
          if (outputs++ == 0) reg.set_playing(*s, std::make_shared<const std::string>(kPlaylist));
          s->ctx().wait();
        },
        clock);
    sessions->set_shared_source_input(
        [](const vc::Context& c, std::string_view,
           std::string_view) -> vc::Result<std::unique_ptr<vc::io::Reader>> {
          return std::unique_ptr<vc::io::Reader>(std::make_unique<QuietCapture>(c));
        });
    vc::livetv::LiveProfile profile{
        .segment_formats = {"mpegts"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};
    auto v =
        TRY(sessions->start_automatic(ctx, channel, "bench", owner, "Bench", profile, 0, false));
    id = v.id;
    // The first output has to play before the clock is moved, since the step down is asked of a
    // playing session.
    auto w = TRY(sessions->status_wait(ctx, id, 10s, owner));
    if (w.state != "playing") return vc::fail(vc::Error::internal("the session did not play"));
    // A player slow to show its first picture: the policy asks for 720,
    // which the worker starts preparing.
    clock.advance(9s);
    // The URL carries the id of the output, which find() needs in place of the automatic session's
    // id. The prefix is 22 characters long, so in "/api/live-tv/sessions/abc/live.m3u8" the next
    // slash is at 25 and the id is the 3 characters "abc".
    const std::string head = "/api/live-tv/sessions/";
    const std::string out = w.url.substr(head.size(), w.url.find('/', head.size()) - head.size());
    auto current = TRY(sessions->find(out, owner));
    // Published after the clock has moved and before the heartbeat, so the output has a changed
    // playlist at the new time.
    sessions->publish(*current, std::make_shared<const std::string>(std::string(kPlaylist) + "#"),
                      true);
    // A player still buffering with only half a second in hand. The reply must already say
    // "preparing"; if not, the error names the status that came instead.
    auto asked = TRY(sessions->heartbeat_automatic(ctx, id, owner, false, false,
                                                   {.state = "buffering", .buffered_ms = 500}));
    if (asked.switch_status != "preparing")
      return vc::fail(vc::Error::internal("no step was proposed: " + asked.switch_status));
    // The heartbeat's answer can come before the second worker has started, so this polls for up
    // to 400 rounds of 5 ms, about 2 s, and then tests once more.
    for (int i = 0; i < 400 && !preparing(); ++i) std::this_thread::sleep_for(5ms);
    if (!preparing()) return vc::fail(vc::Error::internal("no output is being prepared"));
    return {};
  }

  // Needs both signs: the session reports a switch in preparation, and a second worker has really
  // started. A status call that fails counts as not preparing.
  bool preparing() {
    auto v = sessions->status(vc::Context{}, id, owner);
    return v && v->switch_status == "preparing" && outputs.load() >= 2;
  }
};

void BM_LiveHeartbeatWhilePreparing(benchmark::State& state) {
  // Built once and shared by every call the library makes to settle the iteration count. Nothing
  // advances the fake clock after build(), so the beats do not use up the start deadline.
  static PreparingFrame f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::livetv::AutomaticHeartbeat hb{.state = "playing",
                                          .buffered_ms = 12'000,
                                          .throughput_bps = 40'000'000,
                                          .throughput_age_ms = 500,
                                          .stalls = 0};
  // The library reports a mean, so each beat's time is kept here to work out the percentiles.
  std::vector<double> us;
  for (auto _ : state) {
    // The real steady clock, not the frame's fake one. The sample ends before push_back() runs, so
    // a growing vector adds to the library's own time but not to the percentiles.
    const auto t0 = SteadyClock::now();
    auto v = f.sessions->heartbeat_automatic(vc::Context{}, f.id, f.owner, false, false, hb);
    us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    if (!v) return state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  // Tested after the loop: had the switch ended part-way, some beats would have been timed with no
  // output in preparation, and the figures would not answer the question.
  if (!f.preparing()) return state.SkipWithError("the preparation ended while timing");
  std::sort(us.begin(), us.end());
  // The loop has run at least once, so the vector is not empty. With 1,000 sorted samples p50 is
  // the one at index 500 and p99 the one at index 990; with a single sample both are that sample.
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
// At least a second of beats, so that p99 rests on many samples: at 1 ms a beat that is about
// 1,000, with nine beyond the p99 index.
BENCHMARK(BM_LiveHeartbeatWhilePreparing)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// ---- The ladder's encoding speed ----

// A quarter of the clip in the smoke form: its encodes are most of the
// smoke run's time.
const int kClipSeconds = vc::bench::sized(20, 5);

struct Broadcast {
  vc::testing::TempDir dir;
  std::string clip;
  std::string error;
  // The path is made from dir, which works because dir is declared, and so initialised, before
  // clip. A failure to make the clip is kept in error for encode() to report.
  Broadcast() : clip(dir.file("broadcast-1080i.ts")) {
    if (auto st = vc::livetv::testing::make_mpeg2_1080i(clip, kClipSeconds); !st)
      error = st.error().message();
  }
};

// The clip is made at the first call and shared by the three encoding benchmarks. encode() calls
// this ahead of its loop, so the making is not timed.
Broadcast& broadcast() {
  static Broadcast b;
  return b;
}

// What the inspection finds in the clip.
const vc::livetv::SourceInfo kBroadcast{.video_codec = "mpeg2video",
                                        .audio_codec = "ac3",
                                        .width = 1920,
                                        .height = 1080,
                                        .bitrate = 8'000'000,
                                        .audio_channels = 6,
                                        .audio_present = true,
                                        .interlaced = true,
                                        .scan_known = true,
                                        .square_pixels = true};
// All three encodes plan from this profile and kBroadcast, so their speeds differ by the FFmpeg
// arguments and not by source or player.
const vc::livetv::LiveProfile kBrowser{
    .segment_formats = {"fmp4"}, .video_codecs = {"h264"}, .audio_codecs = {"aac"}};

// One FFmpeg run over the clip on its standard input, as the worker feeds
// a tuner stream; the clip's length over the run's time.
void encode(benchmark::State& state,
            const std::function<std::vector<std::string>(const std::string& folder)>& args_for) {
  Broadcast& b = broadcast();
  if (!b.error.empty()) return state.SkipWithError(b.error.c_str());
  // Overwritten on each pass, so the counter shows the last run and not a mean.
  double speed = 0;
  for (auto _ : state) {
    // A new folder for each run, so that no run meets the segments or playlists of the one before.
    vc::testing::TempDir out;
    // Opened anew each time because a run reads the file to its end. The command gets a plain
    // pointer to the reader, which therefore has to live until run() has returned.
    const int fd = ::open(b.clip.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("the clip does not open");
    vc::io::FdReader in{vc::io::Fd(fd)};
    auto cmd = vc::ffexec::command(vc::Context{}, "ffmpeg", args_for(out.path()));
    cmd->Stdin = &in;
    const auto t0 = SteadyClock::now();
    if (auto st = cmd->run(); !st) return state.SkipWithError(st.error().message().c_str());
    // Above 1 is faster than real time: a 20 s clip encoded in 10 s gives 2.0. Opening the clip
    // and building the arguments happen before t0 and are left out.
    speed = kClipSeconds / seconds_between(t0, SteadyClock::now());
  }
  state.counters["speed"] = speed;
}

void BM_LiveLadderEncode(benchmark::State& state) {
  auto family = vc::livetv::LiveFamily::create(kBrowser, "1080", kBroadcast);
  if (!family) return state.SkipWithError(family.error().message().c_str());
  // The sound plan is set before encode(), as family->args() is called inside it, once for each
  // run.
  family->sound = vc::livetv::choose_live_plan(kBrowser, "1080", kBroadcast);
  encode(state, [&](const std::string& folder) { return family->args(folder); });
}
BENCHMARK(BM_LiveLadderEncode)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(2));

// The ladder's arguments with its top rung alone: the same filters,
// encoder settings and sound, one video rendition.
std::vector<std::string> top_rung_only(const vc::livetv::LiveFamily& family,
                                       const std::string& folder) {
  // Index 1 is the top rung; in the arguments its options end in ":v:1" and those of the low rung
  // in ":v:0".
  const auto& high = family.rungs()[1];
  const std::vector<std::string> all = family.args(folder);
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string& a = all[i];
    // True when another argument follows. The branches that drop or replace an option together
    // with its value test this first, so they never step past the end.
    const bool valued = i + 1 < all.size();
    if (a == "-filter_complex" && valued) {
      // The graph is replaced whole with one that has [high] as its only output, since FFmpeg
      // refuses a graph output that nothing maps. The filters are written out here, so a change to
      // the ladder's own graph has to be repeated for the comparison to hold.
      out.insert(out.end(),
                 {a, fmt::format("[0:v:0]bwdif=mode=send_frame:parity=auto:deint=interlaced,"
                                 "fps=30:start_time=0,scale={}:{},setsar=1[high]",
                                 high.width, high.height)});
      // Steps over the ladder's graph, which is the value of this option.
      ++i;
    } else if (a == "-map" && valued && all[i + 1] == "[low]") {
      // Drops both "-map" and "[low]"; the label no longer exists in the new graph.
      ++i;
    } else if (a.ends_with(":v:0") && valued) {
      ++i;  // the low rung's rate and keyframe options
    } else if (a.ends_with(":v:1")) {
      // With the low rung gone the top rung is video stream 0, so "-b:v:1" becomes "-b:v:0". Only
      // the option's name changes; its value is copied by the last branch on the next pass.
      out.push_back(a.substr(0, a.size() - 1) + "0");
    } else if (a == "-var_stream_map" && valued) {
      // The stream map has to match what is left: one video and the audio, in one audio group.
      // Naming v:1 here would refer to a stream that is not there.
      out.insert(out.end(),
                 {a, "v:0,agroup:audio,name:high a:0,agroup:audio,default:yes,name:audio"});
      ++i;
    } else {
      out.push_back(a);
    }
  }
  return out;
}

void BM_LiveTopRungAloneEncode(benchmark::State& state) {
  auto family = vc::livetv::LiveFamily::create(kBrowser, "1080", kBroadcast);
  if (!family) return state.SkipWithError(family.error().message().c_str());
  // Same sound plan as for the full ladder, so that the video renditions are the only difference
  // between the two runs.
  family->sound = vc::livetv::choose_live_plan(kBrowser, "1080", kBroadcast);
  encode(state, [&](const std::string& folder) { return top_rung_only(*family, folder); });
}
BENCHMARK(BM_LiveTopRungAloneEncode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

// A plain 720 output of the same source (field-rate deinterlacing, the
// encoder's own threads), for comparison.
void BM_LivePlainOutputEncode(benchmark::State& state) {
  // Planned once, ahead of the timed runs; each run only builds its arguments from the plan for
  // its own folder.
  const vc::livetv::LivePlan plan = vc::livetv::choose_live_plan(kBrowser, "720", kBroadcast);
  encode(state, [&](const std::string& folder) {
    return vc::livetv::hls_args_for_plan(folder, "libx264", 720, 3000, std::nullopt, plan);
  });
}
BENCHMARK(BM_LivePlainOutputEncode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

// ---- The channel change ----

struct ChangeFrame {
  // The order of the members matters: worker uses tuners, and sessions calls worker, so each is
  // declared after what it uses and destroyed before it.
  vc::testing::TempDir dir, cache, clips;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::tuner::FakeTuner> fake;
  std::unique_ptr<vc::livetv::Service> tuners;
  std::unique_ptr<vc::livetv::LiveWorker> worker;
  std::unique_ptr<vc::livetv::Sessions> sessions;
  vc::livetv::Owner owner{.user_id = 1, .sign_in_id = "s-change", .name = "Bench", .admin = true};
  // Guide number, such as "5.1", to the channel id that start() takes.
  std::map<std::string, std::string> channels;
  std::string error;

  ChangeFrame() {
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  ~ChangeFrame() {
    // Ends the sessions while owner and channels still exist; both are destroyed ahead of
    // sessions, and the validate callback reads owner.
    if (sessions) sessions->close();
  }

  vc::Status build(const vc::Context& ctx) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    // Two tuners, because during the overlap the new channel needs one while the old channel still
    // holds the other.
    fake = TRY(
        vc::tuner::FakeTuner::start({.tuners = 2, .ffmpeg = "ffmpeg", .clip_dir = clips.path()}));
    // Replaced before the tuner is added, so both numbers end up in the channels map. Both
    // channels name the same kind of stream, which keeps the source alike on either side of the
    // change.
    fake->set_lineup_body(
        R"([{"GuideNumber":"5.1","GuideName":"Fake One","URL":"http://192.168.77.2:5004/auto/v5.1","FakeStream":"h264-720p"},)"
        R"({"GuideNumber":"7.1","GuideName":"Fake Seven","URL":"http://192.168.77.2:5004/auto/v7.1","FakeStream":"h264-720p"}])");
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(fake->connect_to())});
    tuners = std::make_unique<vc::livetv::Service>(*q, *store, [transport](std::string_view a) {
      return vc::tuner::Client::New(a, transport);
    });
    TRY(tuners->add(ctx, fake->address(), ""));
    for (const auto& c : TRY(tuners->channels(ctx, true))) channels[c.number] = c.id;
    vc::livetv::WorkerOptions w;
    w.dir = cache.path();
    // Opens the tuner at the address, device and path recorded in the session. The captured
    // pointer stays valid because tuners outlives worker.
    w.open = [t = tuners.get()](const vc::Context& c, const vc::livetv::LiveSession& s) {
      return t->open_tuner_at(c, s.address, s.device_id, s.path);
    };
    worker = std::make_unique<vc::livetv::LiveWorker>(std::move(w));
    vc::livetv::SessionOptions so;
    so.validate = [this](const vc::Context&, std::string_view) -> vc::Result<vc::livetv::Owner> {
      return owner;
    };
    // The same folder as the worker's.
    so.dir = cache.path();
    sessions = std::make_unique<vc::livetv::Sessions>(
        *tuners, *q, std::move(so),
        [this](vc::livetv::Sessions& reg, const std::shared_ptr<vc::livetv::LiveSession>& s) {
          worker->run(reg, s);
        });
    return {};
  }

  // Waits in turns of up to 10 s for as long as the session is "starting". Any other state is
  // returned, a failed one too, so the caller still has to look for "playing".
  vc::Result<vc::livetv::SessionView> playing(const std::string& id) {
    for (;;) {
      auto v = TRY(sessions->status_wait(vc::Context{}, id, 10s, owner));
      if (v.state != "starting") return v;
    }
  }
  // The first segment the session's playlist lists, once it lists one.
  vc::Result<std::string> first_segment(const std::string& id) {
    // Up to 4,000 tries 5 ms apart, so at least 20 s. An error from media() or a playlist that is
    // not there yet counts as "not yet" and is tried again.
    for (int i = 0; i < 4000; ++i) {
      auto m = sessions->media(vc::Context{}, id, "live.m3u8", owner);
      if (m && m->playlist())
        for (const auto& line : vc::split(*m->playlist(), '\n'))
          if (line.starts_with("segment-")) return std::string(line);
      std::this_thread::sleep_for(5ms);
    }
    return vc::fail(vc::Error::internal("no segment was listed"));
  }
};

void BM_LiveChannelChangeOverlap(benchmark::State& state) {
  static ChangeFrame f;
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  double to_segment = 0, old_stopped = 0, together = 0;
  int n = 0;
  for (auto _ : state) {
    // The request names are numbered by pass, old1 with new1 and old2 with new2, so no pass
    // repeats the name of an earlier one.
    auto old = f.sessions->start(ctx, f.channels["5.1"], "720", fmt::format("old{}", ++n), f.owner,
                                 "Bench", std::nullopt);
    if (!old) return state.SkipWithError(old.error().message().c_str());
    auto was = f.playing(old->id);
    if (!was || was->state != "playing") {
      const std::string why = "the first channel did not play: " +
                              (was ? was->state + " " + was->reason : was.error().message());
      return state.SkipWithError(why.c_str());
    }
    // Both tuners in use, sampled while the change runs.
    std::atomic<bool> watching{true};
    // Written by the watching thread alone and without a lock, so they are read only after join().
    std::optional<SteadyClock::time_point> both_from, both_to;
    std::thread watch([&] {
      while (watching.load()) {
        // Keeps the first and the latest moment at which two streams were open. Sampling every 2
        // ms limits the precision, and a gap between the two moments would be counted as part of
        // the span.
        if (f.fake->streams_open() >= 2) {
          const auto now = SteadyClock::now();
          if (!both_from) both_from = now;
          both_to = now;
        }
        std::this_thread::sleep_for(2ms);
      }
    });

    // Starts with the request for the change. Tuning to the first channel is over by now and is in
    // the library's own time only, not in the counters.
    const auto t0 = SteadyClock::now();
    const std::string request = fmt::format("new{}", n);
    // The registry is given the old session's id and a callback that starts the new one; both
    // carry the same request name.
    auto next = f.sessions->start_replacing(
        ctx, old->id, request,
        [&] {
          return f.sessions->start(ctx, f.channels["7.1"], "720", request, f.owner, "Bench",
                                   std::nullopt);
        },
        f.owner);
    if (!next) return state.SkipWithError(next.error().message().c_str());
    auto segment = f.first_segment(next->id);
    if (!segment) return state.SkipWithError(segment.error().message().c_str());
    auto read = f.sessions->media(ctx, next->id, *segment, f.owner);
    // Taken as soon as media() has returned the segment, ahead of the check and of close(). It
    // ends the first measure and begins the second.
    const auto t1 = SteadyClock::now();
    if (!read) return state.SkipWithError(read.error().message().c_str());
    read->close();
    // Polls the old session about every millisecond for up to 2,000 rounds. A session that can no
    // longer be looked up counts as stopped; one that never stops shows as 2 s or more, not as an
    // error.
    for (int i = 0; i < 2000; ++i) {
      auto v = f.sessions->status(ctx, old->id, f.owner);
      if (!v || v->state == "stopped" || v->state == "failed") break;
      std::this_thread::sleep_for(1ms);
    }
    const auto t2 = SteadyClock::now();
    watching = false;
    watch.join();
    to_segment = seconds_between(t0, t1);
    old_stopped = seconds_between(t1, t2);
    // Both tuners seen in use from 3.0 s to 7.5 s gives 4.5. Never seen together gives 0, and so
    // does a single sighting.
    together = both_from ? seconds_between(*both_from, *both_to) : 0;
    // Stops the new session before the next pass, which needs a tuner for each of its two
    // channels.
    if (auto st = f.sessions->stop(next->id, f.owner); !st)
      return state.SkipWithError(st.error().message().c_str());
  }
  // The three counters hold the last pass's values, not a mean over the passes.
  state.counters["first_segment_s"] = to_segment;
  state.counters["old_stopped_after_s"] = old_stopped;
  state.counters["tuners_together_s"] = together;
}
BENCHMARK(BM_LiveChannelChangeOverlap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(2));

}  // namespace

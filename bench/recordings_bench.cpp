// Recordings in the library: reading a whole recording's ad evidence
// (21,600 black and 21,600 silent stretches) and finding its breaks
// (target 50 ms), the provenance of 200 recorded files in one read
// (target 5 ms), and a recording's play start up to its session with the
// probe cached (target 30 ms).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <filesystem>

#include <cstdlib>

#include "api/assembly.h"
#include "api/playback/recording_playback_routes.h"
#include "base/log.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "hwdevice/hwcaps.h"
#include "livetv/service.h"
#include "playback/sessions/manager.h"
#include "playstart/local_status.h"
#include "segments/ad_breaks.h"
#include "settings/store.h"
#include "testing/testing.h"

namespace {

// Serves a string as a stream. It keeps a reference, so the string must outlive the reader, and
// at_ only moves forward, so one reader serves one pass.
class TextReader final : public vc::io::Reader {
 public:
  explicit TextReader(const std::string& text) : text_(text) {}
  vc::Result<size_t> read(std::span<char> buf) override {
    // The smaller of the buffer and the text left: ten characters through a buffer of four come as
    // 4, 4, 2 and then 0 at the end.
    const size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  const std::string& text_;
  size_t at_ = 0;
};

// What FFmpeg prints for a recording at the bound: every stretch with its
// frame line and its duration key.
std::string evidence_text() {
  std::string out;
  for (size_t i = 0; i < vc::segments::kMaxAdStretches; ++i) {
    // Four cuts 15 s apart (a 45 s break), then 200 s of programme.
    const double t = static_cast<double>(i) * 15.0 + static_cast<double>(i / 4) * 200.0;
    // i / 4 is a whole-number division: i = 3 gives t = 45 and i = 4 gives 60 + 200 = 260, so 215
    // s lie between two groups of cuts.
    out += fmt::format("frame:{} pts:{} pts_time:{:.3f}\n", i * 2, i * 3000, t);
    out += fmt::format("lavfi.black_start={:.3f}\nlavfi.black_end={:.3f}\n", t, t + 0.2);
    // The silence runs from 0.05 s before the black to 0.05 s after it, so the two overlap at each
    // cut; at i = 0 it starts at -0.050.
    out += fmt::format("lavfi.black_duration=0.2\nlavfi.silence_start={:.3f}\n", t - 0.05);
    out += fmt::format("lavfi.silence_end={:.3f}\nlavfi.silence_duration=0.3\n", t + 0.25);
  }
  return out;
}

void BM_AdEvidenceAndBreaks(benchmark::State& state) {
  const std::string text = evidence_text();
  size_t breaks = 0;
  for (auto _ : state) {
    // A new reader for each pass, since the last one stands at the end of its text.
    TextReader r(text);
    auto ev = vc::segments::read_ad_evidence(r);
    if (!ev) {
      state.SkipWithError(ev.error().message().c_str());
      return;
    }
    breaks = vc::segments::ad_breaks(ev->black, ev->silence).size();
    benchmark::DoNotOptimize(breaks);
  }
  // The text holds 21,600 / 4 = 5,400 groups of cuts; the counter shows how many breaks the last
  // pass made of them.
  state.counters["breaks"] = static_cast<double>(breaks);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AdEvidenceAndBreaks)->Unit(benchmark::kMillisecond);

// 200 recordings, each with its library file, among 2,000 media files.
struct MetadataFixture {
  // The order of the members matters: each service is built on ones declared above it, and
  // destruction runs from the bottom up.
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  vc::testing::FakeClock clock{vc::Time::from_civil(2026, 3, 5, 18, 0)};
  std::unique_ptr<vc::livetv::Service> live;
  std::unique_ptr<vc::dvr::Service> dvr;
  std::vector<int64_t> ids;
  std::string error;

  MetadataFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  // Closes the service while the live TV service, settings, queries and database it was built on
  // still exist. dvr is null when build failed before making it.
  ~MetadataFixture() {
    if (dvr) dvr->close();
  }

  // Each TRY ends the build at the first failure, which the constructor turns into error; pointers
  // not yet set stay null, so callers look at error first.
  vc::Status build(const vc::Context& ctx) {
    using namespace std::chrono_literals;
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    live = std::make_unique<vc::livetv::Service>(
        *q, *store,
        [](std::string_view) -> vc::Result<vc::tuner::Client> {
          return vc::fail(vc::Error::internal("no tuner here"));
        },
        clock);
    const std::string tv = dir.file("TV");
    // Needed on disk as well as in the library row: BM_DvrPlaybackCachedProbe has ffmpeg write
    // into it, and ffmpeg does not make missing directories.
    std::filesystem::create_directories(tv);
    const auto lib = TRY(q->create_library(ctx, "tv", "TV", tv));
    dvr = TRY(vc::dvr::Service::create(*q, *store, *live, {.clock = &clock}));
    for (int i = 0; i < 2000; ++i) {
      vc::db::UpsertMediaFileParams p;
      p.library_id = lib.id;
      p.path = fmt::format("{}/Show/{:04}.ts", tv, i);
      p.size = 1000;
      p.mtime = "2026-01-01T00:00:00.000Z";
      p.last_seen_at = p.mtime;
      p.added_at = p.mtime;
      const auto f = TRY(q->upsert_media_file(ctx, p));
      // One file in ten gets a recording: i = 0, 10 and so on to 1990, 200 in all. The others are
      // plain media files around them.
      if (i % 10 != 0) continue;
      vc::dvr::Record r;
      r.rec.id = fmt::format("r{:05}", i);
      r.rec.source_id = "src";
      r.rec.channel_id = "ch";
      r.rec.number = "5.1";
      r.rec.channel_name = "Five";
      // Starts are spread into the past: i = 0 began at 16:00, two hours before the fixed clock,
      // and ended at 16:30; i = 1990 began 1,992 hours before it. So each one has ended, as its
      // state says.
      r.rec.start = clock.now().add(-std::chrono::hours(2 + i));
      r.rec.end = r.rec.start.add(30min);
      r.rec.state = "done";
      r.rec.media_file_id = f.id;
      r.rec.gaps = {{.start = r.rec.start, .end = r.rec.start.add(5s), .reason = "signal"}};
      r.x.library_id = lib.id;
      r.x.path = p.path;
      TRY(q->put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
      ids.push_back(f.id);
    }
    return vc::ok();
  }
};

void BM_DvrMetadataFor200Files(benchmark::State& state) {
  MetadataFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  for (auto _ : state) {
    auto got = f.dvr->metadata(ctx, f.ids);
    // An answer is expected for each of the 200 ids; a smaller one would make the time look better
    // than it is.
    if (!got || got->size() != f.ids.size()) {
      state.SkipWithError("metadata failed");
      return;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.ids.size()));
}
BENCHMARK(BM_DvrMetadataFor200Files)->Unit(benchmark::kMillisecond);

// A finished recording not yet in the library, a real transport stream of
// a few seconds; its first start probes it, each measured one reuses it.
void BM_DvrPlaybackCachedProbe(benchmark::State& state) {
  using namespace std::chrono_literals;
  MetadataFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  const std::string path = f.dir.file("TV/watched.ts");
  const std::string make =
      "ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i "
      "sine=frequency=440 -t 3 -c:v libx264 -preset ultrafast -c:a aac -f mpegts '" +
      path + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("ffmpeg could not make the recording");
    return;
  }
  // Unlike the fixture's records, this one is given no media_file_id, so it is not tied to a
  // library file.
  vc::dvr::Record r;
  r.rec.id = "watched";
  r.rec.source_id = "src";
  r.rec.channel_id = "ch";
  r.rec.start = f.clock.now().add(-2h);
  r.rec.end = f.clock.now().add(-1h);
  r.rec.started_at = r.rec.start;
  r.rec.state = "done";
  // file_size throws if the file is absent, so this has to come after ffmpeg has succeeded.
  r.rec.bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  r.x.library_id = 1;
  r.x.path = path;
  if (!f.q->put_dvr_recording(ctx, vc::dvr::row_of(r, f.clock.now().unix()))) {
    state.SkipWithError("could not store the recording");
    return;
  }
  vc::probe::Prober prober;
  vc::playback::Manager manager("ffmpeg", f.dir.file("transcode"), 5min, 4,
                                vc::log::Logger(nullptr), vc::hwdevice::default_caps("ffmpeg"),
                                vc::playback::ManagerOptions{});
  vc::api::PlaybackDeps d{
      .start = {.queries = *f.q, .clock = f.clock, .manager = manager, .prober = prober},
      .unreadable = {.shares = vc::api::no_share_keeper(), .scanner = vc::api::scanner_off()},
      .live_tv = std::make_shared<vc::playstart::LiveTvOff>(),
      .dvr = std::make_shared<vc::playstart::DvrOff>(),
      .recorder = *f.dvr,
      .tuners = *f.live};
  // Kept outside start so that what the first start leaves in it is there for the later ones;
  // inside, each call would begin with an empty one.
  vc::playstart::RecordingProbes probes;
  const vc::auth::User user{.id = 1, .name = "bench"};
  vc::playback::Request req;
  // The codecs ffmpeg was told to write above, H.264 and AAC.
  req.profile.video_codecs = {"h264"};
  req.profile.audio_codecs = {"aac"};
  // One whole start: finds the recording's source by its id, then prepares the play from it.
  // probes and req are captured by reference, so the calls share both.
  auto start = [&]() -> vc::Status {
    const vc::dvr::RecordingSource src = TRY(f.dvr->source(ctx, "watched"));
    TRY(vc::playstart::prepare_recording_play(ctx, d.start, probes, {}, user.id,
                                              vc::api::recording_facts(d, user, src), req));
    return vc::ok();
  };
  // The untimed first start, which pays for the probe; it also ends the benchmark early if a start
  // cannot work at all.
  if (auto st = start(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto st = start(); !st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_DvrPlaybackCachedProbe)->Unit(benchmark::kMillisecond);

}  // namespace

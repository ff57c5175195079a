// The recorder's tuner plan: 2,000 padded intervals over 4 sources of 4
// tuners, a day of overlapping recordings on 12 channels each (target
// 5 ms a plan), naming a recording among many clashes, a pass of the
// recorder, and one shared capture's copy loop.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "dvr/capture.h"
#include "dvr/naming.h"
#include "dvr/planner.h"
#include "dvr/service.h"
#include "live_dvr.h"
#include "livetv/service.h"
#include "livetv/sessions.h"
#include "settings/store.h"
#include "smoke.h"
#include "testing/testing.h"
#include "tuner/connect_to.h"
#include "tuner/fake_tuner.h"

namespace {

// The inputs come from arithmetic on i rather than a random source, so each run plans the same
// set. Sources take turns, giving 500 intervals each.
void BM_DvrPlan(benchmark::State& state) {
  std::vector<vc::dvr::Interval> intervals;
  const vc::Time day = vc::Time::from_civil(2026, 3, 5, 0, 0);
  for (int i = 0; i < 2000; ++i) {
    // 37 shares no factor with 1,440, so the first 1,440 starts each land on a different minute of
    // the day before the pattern repeats. For example, i = 39 gives 1,443 % 1,440 = 3, a start at
    // 00:03.
    const vc::Time start = day.add(std::chrono::minutes((i * 37) % (24 * 60)));
    // Length follows the source, since both use i % 4: s0 gets 30 minutes and s3 gets 75. The
    // priorities are a shuffle of 0 to 1,999 without ties, because 7,919 and 2,000 share no
    // factor: i = 1 gives 1,919 and i = 2 gives 1,838. Every 97th interval counts as already
    // running, 21 in all.
    intervals.push_back({.id = fmt::format("r{:05}", i),
                         .source = fmt::format("s{}", i % 4),
                         .channel = fmt::format("c{}", (i / 4) % 12),
                         .start = start,
                         .end = start.add(std::chrono::minutes(30 + (i % 4) * 15)),
                         .priority = i * 7919 % 2000,
                         .running = i % 97 == 0});
  }
  // The keys have to match the source names built in the loop above.
  const vc::dvr::Capacity capacity = {{"s0", 4}, {"s1", 4}, {"s2", 4}, {"s3", 4}};
  for (auto _ : state) benchmark::DoNotOptimize(vc::dvr::plan(intervals, capacity));
  // Items are intervals, so the reported rate is intervals planned per second, not plans.
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_DvrPlan)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Naming a recording whose first 999 names are taken on disk: 1,000
// candidates of two lookups and one indexed row read each (target 100 ms).
void BM_DvrNameWith999Clashes(benchmark::State& state) {
  using namespace std::chrono_literals;
  vc::log::set_default(vc::log::Logger(nullptr));
  // Declared before the pool, so it is destroyed after it: the database file lives in this folder.
  vc::testing::TempDir dir;
  auto pool = vc::db::open_busy(dir.file("vellumcast.db"), 5s);
  if (!pool || !vc::db::migrate(vc::Context{}, **pool)) {
    state.SkipWithError("no database");
    return;
  }
  const vc::db::Queries q(**pool);
  const std::string root = dir.file("TV");
  const std::string folder = root + "/Late News";
  std::filesystem::create_directories(folder);
  // This has to equal the path that recording_path builds from the title and start set on r below.
  // If the naming format changes, change it here too, or the prepared files no longer clash.
  const std::string base = folder + "/Late News - 2026-03-05 22.00";
  std::ofstream(base + ".ts") << "x";
  // The plain name counts as the first, so numbering starts at (2). With (2) to (999) that makes
  // 999 files, and the first free name is (1000).
  for (int n = 2; n <= 999; ++n) std::ofstream(fmt::format("{} ({}).ts", base, n)) << "x";
  vc::dvr::Record r;
  r.rec.title = "Late News";
  r.rec.start = vc::Time::from_civil(2026, 3, 5, 22, 0);
  for (auto _ : state) {
    auto p = vc::dvr::recording_path(vc::Context{}, q, root, r);
    // Checking the suffix shows that the whole run of clashes was walked. It also shows that
    // iterations are alike: if a call left its name taken, the next would end in (1001).
    if (!p || !p->ends_with("(1000).ts")) state.SkipWithError("unexpected name");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_DvrNameWith999Clashes)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A migrated database and, once the live TV service is made, the recorder
// over it: a TV library in the temporary folder, recording on for everyone,
// the disk never full.
struct RecorderDb {
  // Members are destroyed in reverse order, so the recorder goes before the live service, store
  // and queries it was made from, then the pool, and the folder holding the database file last.
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::settings::Store> store;
  std::unique_ptr<vc::livetv::Service> live;
  std::unique_ptr<vc::dvr::Service> dvr;
  // The recorder gets this clock's address. No fixture built on this struct moves it on, so
  // recordings placed relative to now() stay equally far off however long a benchmark runs.
  vc::testing::FakeClock clock{vc::Time::from_civil(2026, 3, 5, 18, 0)};
  // A constructor cannot return a Status, so derived fixtures keep a failed build's message here.
  // Benchmarks check it before they touch the services, which may be null after a failure.
  std::string error;

  RecorderDb() { vc::log::set_default(vc::log::Logger(nullptr)); }
  // The recorder is null when the build failed early or when a derived destructor has already
  // reset it. Closing it here, in the destructor's body, happens while the services it uses still
  // exist.
  ~RecorderDb() {
    if (dvr) dvr->close();
  }

  // The first half of the setup. A derived fixture has to set live between this call and
  // start_recorder, which dereferences it. TRY returns at the first error and leaves the later
  // members null.
  vc::Status open(const vc::Context& ctx) {
    using namespace std::chrono_literals;
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    store = std::make_unique<vc::settings::Store>(*q);
    return vc::ok();
  }

  vc::Status start_recorder(const vc::Context& ctx) {
    const std::string tv = dir.file("TV");
    std::filesystem::create_directories(tv);
    const auto lib = TRY(q->create_library(ctx, "tv", "TV", tv));
    // Both disk callbacks answer 2^50 bytes (1 PiB) for whatever path they are asked about, so the
    // free space of the machine running the benchmark plays no part.
    dvr = TRY(vc::dvr::Service::create(
        *q, *store, *live,
        {.clock = &clock,
         .free_bytes = [](const std::string&) -> vc::Result<uint64_t> { return uint64_t{1} << 50; },
         .total_bytes = [](const std::string&) -> vc::Result<uint64_t> {
           return uint64_t{1} << 50;
         }}));
    vc::dvr::Settings s;
    s.enabled = true;
    s.access = "everyone";
    // The id and the path must describe the same library, so both come from the row created above.
    s.tv_library_id = lib.id;
    s.tv_path = tv;
    return dvr->set_settings(ctx, s);
  }
};

// One recorder pass over 2,000 upcoming recordings while 4 capture
// (target 20 ms). The tuner never answers, so the captures hold their
// files open and wait to retry; each pass checkpoints them.
struct PassFixture : RecorderDb {
  PassFixture() {
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx) {
    TRY(open(ctx));
    // The client factory fails each time it is called, so no capture can reach a tuner and the
    // benchmark needs no network.
    live = std::make_unique<vc::livetv::Service>(
        *q, *store,
        [](std::string_view) -> vc::Result<vc::tuner::Client> {
          return vc::fail(vc::Error::internal("no tuner here"));
        },
        clock);
    TRY(start_recorder(ctx));
    // 2,004 is the 4 that capture plus the 2,000 that stay pending.
    for (int i = 0; i < 2004; ++i) {
      vc::dvr::Record r;
      r.rec.id = fmt::format("r{:05}", i);
      r.rec.source_id = "src";
      r.rec.channel_id = fmt::format("ch{}", i % 24);
      r.rec.title = fmt::format("Show {}", i);
      // The first four start now and capture; the rest come later.
      r.rec.start = i < 4 ? clock.now() : clock.now().add(std::chrono::hours(2 + i % 200));
      r.rec.end = r.rec.start.add(std::chrono::minutes(30));
      r.rec.state = "scheduled";
      // Rows are written straight to the database, without going through the recorder, so no guide
      // listings are needed. The tick below is what makes the recorder act on them.
      TRY(q->put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
    }
    // This first pass starts the four captures outside the measured loop. The count after it makes
    // sure the benchmark does not quietly measure an idle recorder.
    dvr->tick(ctx, clock.now());
    if (dvr->active() != 4) return vc::fail(vc::Error::internal("the captures did not start"));
    return vc::ok();
  }
};

void BM_DvrPassOver2000Pending(benchmark::State& state) {
  PassFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const vc::Context ctx;
  // The same time is passed on each pass, so iterations meet the same due and pending recordings.
  for (auto _ : state) benchmark::DoNotOptimize(f.dvr->tick(ctx, f.clock.now()));
}
BENCHMARK(BM_DvrPassOver2000Pending)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One capture of a 20 Mbit/s channel feeding 4 recordings and 8 live
// readers over a local socket. Each iteration is 3 s of real time; the
// figures are the capture loop's processor time as a share of one core
// (target 2 %), the readers dropped (target none) and what each reader and
// recording received.
int64_t capture_thread_ns() {
  int64_t total = 0;
  // Linux lists one folder per live thread here. A thread that has ended disappears along with its
  // time, so the difference of two calls is meaningful only while the same capture threads keep
  // running.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The kernel cuts thread names to 15 characters, so a longer kCaptureThreadName would never
    // match and the total would stay 0. A thread that ends during the walk gives an empty name and
    // is skipped.
    if (name != vc::dvr::kCaptureThreadName) continue;
    std::ifstream sched(task.path() / "schedstat");
    // The first field of schedstat is the time the thread has spent on a processor, in
    // nanoseconds.
    int64_t ns = 0;
    if (sched >> ns) total += ns;
  }
  return total;
}

// The viewers join first and open the stream; the recordings are added once data flows, and the
// build fails unless all twelve share one tuner stream. The benchmark then just samples counters
// while the threads work.
struct CaptureFixture : vc::bench::LiveDvr {
  static constexpr int kRecordings = 4;
  static constexpr int kReaders = 8;

  std::vector<std::string> ids;
  std::string error;

  // The reader's thread writes the counters while the benchmark thread reads them, hence the
  // atomics.
  struct Reader {
    std::unique_ptr<vc::io::Reader> in;
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> failed{false};
    std::thread thread;
  };
  // Held by pointer because each thread keeps a reference to its Reader, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<Reader>> readers;

  CaptureFixture() {
    vc::log::set_default(vc::log::Logger(nullptr));
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  // Closing a live reader ends the read its thread may be blocked in; without that the join could
  // wait forever. The join has to come before clear(), since destroying a joinable std::thread
  // terminates the program. A Reader whose join_live failed has a null stream and no thread, and
  // both checks allow for that.
  ~CaptureFixture() {
    for (auto& r : readers) {
      if (auto* l = dynamic_cast<vc::dvr::LiveReader*>(r->in.get())) l->close();
      if (r->thread.joinable()) r->thread.join();
    }
    readers.clear();
  }

  vc::Status build(const vc::Context& ctx) {
    TRY(build_live_dvr(ctx, {.tuners = 2, .synthetic_bitrate = 20'000'000}));
    for (int i = 0; i < kReaders; ++i) {
      // The reference is to the heap object, not to the vector's slot, so the lambda below can
      // capture it safely past this iteration.
      auto& r = *readers.emplace_back(std::make_unique<Reader>());
      r.in = TRY(dvr->join_live(ctx, source_id, channel_id));
      r.thread = std::thread([&r] {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          auto n = r.in->read(std::span<char>(buf));
          // An error marks the reader as dropped, while a read of 0 bytes is a plain end of
          // stream. Both end the thread.
          if (!n) r.failed = true;
          if (!n || *n == 0) return;
          r.bytes += static_cast<int64_t>(*n);
        }
      });
    }
    // The recordings join the viewers' capture once it streams.
    if (!vc::testing::eventually([&] {
          for (const auto& r : readers)
            if (r->bytes == 0) return false;
          return true;
        }))
      return vc::fail(vc::Error::internal("the readers got nothing"));
    for (int i = 0; i < kRecordings; ++i) {
      vc::dvr::Record r;
      r.rec.id = fmt::format("r{}", i);
      r.rec.source_id = source_id;
      r.rec.channel_id = channel_id;
      r.rec.title = fmt::format("Show {}", i);
      r.rec.start = clock.now();
      r.rec.end = clock.now().add(std::chrono::hours(2));
      r.rec.state = "scheduled";
      TRY(q->put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
      ids.push_back(r.rec.id);
    }
    dvr->tick(ctx, clock.now());
    if (dvr->active() != kRecordings) return vc::fail(vc::Error::internal("no captures"));
    // Two tuners are available, so a second stream could have been opened; this check catches
    // recordings that did not join the viewers' capture.
    if (fake->streams_open() != 1) return vc::fail(vc::Error::internal("not one shared stream"));
    return vc::ok();
  }

  int64_t recorded() {
    int64_t n = 0;
    for (const auto& r : dvr->activity()) n += r.bytes;
    return n;
  }
};

void BM_DvrCapture(benchmark::State& state) {
  CaptureFixture f;
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  using Steady = std::chrono::steady_clock;
  int64_t cpu = 0, wall = 0, read = 0, written = 0;
  for (auto _ : state) {
    // The counters only grow from the moment the fixture is built, so each iteration takes a
    // starting value and adds the difference.
    const int64_t cpu0 = capture_thread_ns(), written0 = f.recorded();
    int64_t read0 = 0;
    for (const auto& r : f.readers) read0 += r->bytes;
    const auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    wall += std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count();
    cpu += capture_thread_ns() - cpu0;
    written += f.recorded() - written0;
    for (const auto& r : f.readers) read += r->bytes;
    read -= read0;
  }
  // Counted while the fixture is still alive, because its destructor closes the readers and their
  // last reads may then fail.
  int dropped = 0;
  for (const auto& r : f.readers) dropped += r->failed ? 1 : 0;
  const double seconds = static_cast<double>(wall) / 1e9;
  // Processor time over elapsed time: 60 ms of copying in 3 s is 2 %.
  state.counters["copy_cpu_pct"] = 100.0 * static_cast<double>(cpu) / static_cast<double>(wall);
  state.counters["readers_dropped"] = dropped;
  // The average per reader: 60 MB read by 8 readers in 3 s is 480 Mbit, or 160 Mbit/s in all and
  // 20 each. The recordings' figure below is worked out the same way over 4.
  state.counters["reader_mbit_s"] =
      static_cast<double>(read) * 8 / 1e6 / seconds / CaptureFixture::kReaders;
  state.counters["recording_mbit_s"] =
      static_cast<double>(written) * 8 / 1e6 / seconds / CaptureFixture::kRecordings;
  if (dropped > 0) state.SkipWithError("a reader that kept reading was dropped");
}
// The iteration count is set here, so the library does not choose its own by repeating the 3 s
// sleeps.
BENCHMARK(BM_DvrCapture)->Iterations(vc::bench::iterations(3))->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A household's recorder at a realistic size: 24 channels with a week of
// half-hour listings (8,064 programmes), 2,000 single recordings of listed
// programmes to come, 10 series rules (each about 20 airings), and 1,000
// finished recordings. Reconcile runs after every guide save and every
// lineup change; the list is the recordings page a person opens.
//   BM_DvrReconcile     follows every pending recording to its listing,
//                       expands every rule and re-plans (goal: 500 ms)
//   BM_DvrListUpcoming  the first page of "upcoming", and of "recorded"
//   BM_DvrListRecorded  with the viewer's facts (goal: 20 ms each)
constexpr int kDvrChannels = 24;
// 336 half-hour slots for each channel.
constexpr int kDvrSlots = 7 * 48;

struct ScheduleFixture : RecorderDb {
  vc::tuner::FakeTuner tuner;
  vc::dvr::Owner owner;

  ScheduleFixture() {
    if (auto st = build(vc::Context{}); !st) error = st.error().message();
  }
  // The recorder and the live service go before the tuner they read.
  ~ScheduleFixture() {
    // A derived class's members are destroyed before its base's, so without these resets the tuner
    // would go while the recorder and live service still existed. The base destructor then finds
    // dvr null and does nothing.
    if (dvr) dvr->close();
    dvr.reset();
    live.reset();
  }

  vc::Status build(const vc::Context& ctx) {
    TRY(open(ctx));
    std::string lineup = "[";
    for (int i = 0; i < kDvrChannels; ++i)
      lineup += fmt::format(
          R"({}{{"GuideNumber":"{}.1","GuideName":"Channel {}","URL":"http://192.168.77.2:5004/auto/v{}.1"}})",
          i ? "," : "", 10 + i, 10 + i, 10 + i);
    tuner.set_lineup_body(lineup + "]");
    // Connections are redirected to the fake tuner, so the host named in the lineup need not
    // exist.
    auto transport =
        vc::tuner::make_transport({.connect_to = vc::tuner::connect_to(tuner.connect_to())});
    live = std::make_unique<vc::livetv::Service>(
        *q, *store,
        [transport](std::string_view a) { return vc::tuner::Client::New(a, transport); }, clock);
    TRY(live->add(ctx, "192.168.77.2", "Den"));
    TRY(live->set_access(ctx, "everyone"));
    const auto channels = TRY(live->channels(ctx, true));
    TRY(start_recorder(ctx));
    const auto user = TRY(q->create_user(ctx, "alice", "x", false));
    owner = {.user_id = user.id, .name = "alice", .admin = true};

    std::vector<vc::db::LiveTvProgramme> listed;
    // One transaction for all 8,064 rows spares a commit per insert. The listings are also kept in
    // memory, channel by channel, and the index arithmetic below depends on that order.
    TRY(q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      for (size_t c = 0; c < channels.size(); ++c)
        for (int slot = 0; slot < kDvrSlots; ++slot) {
          vc::db::LiveTvProgramme p;
          p.id = fmt::format("p{}-{}", c, slot);
          p.channel_id = channels[c].id;
          // The first slot starts an hour from now, so all listings are still to come.
          p.start_at = clock.now().unix() + 3600 + slot * 1800;
          p.end_at = p.start_at + 1800;
          // The running index of the listing modulo 400, so a series recurs every 400 listings and
          // crosses channels: channel 1, slot 64 is index 400, series 0 again.
          const int series = static_cast<int>((c * kDvrSlots + slot) % 400);
          p.title = fmt::format("Series {}", series);
          p.series_key = fmt::format("series-{}", series);
          p.episode_title = fmt::format("Episode {}", slot);
          p.categories = "[]";
          p.is_new = 1;
          TRY(tx.insert_programme(ctx, p));
          listed.push_back(std::move(p));
        }
      return vc::ok();
    }));
    // Single recordings of every fourth listing, apart from the rules'
    // series.
    int made = 0;
    TRY(q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      // Steps of 4 through 8,064 listings offer 2,016 candidates, enough to reach 2,000. As 400 is
      // a multiple of 4, these all fall in series whose number divides by 4.
      for (size_t i = 0; i < listed.size() && made < 2000; i += 4) {
        const auto& p = listed[i];
        // Works because each channel added exactly kDvrSlots listings in turn: index 340 is slot 4
        // of channel 1.
        const auto& ch = channels[i / kDvrSlots];
        vc::dvr::Record r;
        r.rec.id = fmt::format("r{:05}", made++);
        r.rec.user_id = owner.user_id;
        r.rec.source_id = ch.source_id;
        r.rec.channel_id = ch.id;
        r.rec.channel_name = ch.name;
        r.rec.number = ch.number;
        r.rec.programme_id = p.id;
        r.rec.title = p.title;
        r.rec.episode_title = p.episode_title;
        r.x.series_key = p.series_key;
        r.rec.start = vc::Time::from_unix(p.start_at);
        r.rec.end = vc::Time::from_unix(p.end_at);
        r.rec.state = "scheduled";
        TRY(tx.put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
      }
      for (int i = 0; i < 1000; ++i) {
        vc::dvr::Record r;
        r.rec.id = fmt::format("d{:05}", i);
        r.rec.user_id = owner.user_id;
        r.rec.source_id = channels[0].source_id;
        r.rec.channel_id = channels[i % channels.size()].id;
        r.rec.number = channels[i % channels.size()].number;
        r.rec.title = fmt::format("Series {}", i % 400);
        // From 2 to 1,001 hours ago and half an hour long, so all of them ended before now.
        r.rec.start = clock.now().add(-std::chrono::hours(2 + i));
        r.rec.end = r.rec.start.add(std::chrono::minutes(30));
        r.rec.state = "done";
        TRY(tx.put_dvr_recording(ctx, vc::dvr::row_of(r, clock.now().unix())));
      }
      return vc::ok();
    }));
    // Listings 1, 5, 9 up to 37 belong to the series of the same numbers, none divisible by 4, so
    // no rule covers a single recording made above. The rules go through the recorder itself,
    // after the rows are committed.
    for (int rule = 0; rule < 10; ++rule)
      TRY(dvr->create_recording(
          ctx, owner,
          {.programme_id = listed[static_cast<size_t>(rule * 4 + 1)].id, .scope = "series"}));
    return vc::ok();
  }
};

// Built on the first call and then shared by the three benchmarks below, as the setup is costly.
// That call comes before the measured loop, so it is not timed. A failed build is reported by each
// benchmark, and changes made by one remain for the next.
ScheduleFixture& schedule() {
  static ScheduleFixture shared;
  return shared;
}

void BM_DvrReconcile(benchmark::State& state) {
  auto& f = schedule();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state)
    if (auto st = f.dvr->reconcile(vc::Context{}); !st)
      return state.SkipWithError(st.error().message().c_str());
}
BENCHMARK(BM_DvrReconcile)->Unit(benchmark::kMillisecond);

// An empty page counts as a failure, since listing nothing would give a fast but meaningless time.
void list_section(benchmark::State& state, std::string_view section) {
  auto& f = schedule();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto page = f.dvr->list(vc::Context{}, section, "", f.owner);
    if (!page || page->items.empty())
      return state.SkipWithError(page ? "an empty page" : page.error().message().c_str());
  }
}
void BM_DvrListUpcoming(benchmark::State& state) {
  list_section(state, "upcoming");
}
void BM_DvrListRecorded(benchmark::State& state) {
  list_section(state, "recorded");
}
BENCHMARK(BM_DvrListUpcoming)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DvrListRecorded)->Unit(benchmark::kMillisecond);

}  // namespace

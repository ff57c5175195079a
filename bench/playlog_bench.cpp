// The play log: capturing a record (one that names no play, and one that
// does, from 1 and 16 logging threads, with the writer draining the queue
// as it does in the server) and reading a play's 300 kept lines.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "base/log_handlers.h"
#include "base/worker.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "playlog/keeper.h"
#include "testing/testing.h"

namespace {

// Throws away what it is handed, so the capture figures hold no cost of writing log output. It
// reports itself enabled from level 4 up.
struct Quiet : vc::log::Handler {
  bool enabled(int level) const override { return level >= 4; }
  void handle(const vc::log::Record&) override {}
};

// A started keeper with no database: the writer takes the lines and drops
// them, so the queue does not fill.
struct Capturing {
  // The order of the members matters: the logger is built from the keeper, and the writer,
  // declared last, is destroyed first, while the keeper its thread uses still exists.
  std::shared_ptr<vc::playlog::Keeper> keeper = std::make_shared<vc::playlog::Keeper>();
  vc::log::Logger log{std::make_shared<vc::log::PlayLogHandler>(std::make_shared<Quiet>(), keeper)};
  vc::Worker writer;
  Capturing() {
    // The keeper is started before the writer's thread enters its run loop. A batch each
    // millisecond keeps the queue draining under the load of 16 threads.
    keeper->start(vc::playlog::Options{.batch_every = std::chrono::milliseconds(1)});
    writer =
        vc::Worker::start(vc::Context{}, [k = keeper.get()](const vc::Context& c) { k->run(c); });
  }
};

// A local static is built once even when 16 threads arrive together. Both capture benchmarks share
// it, so they log into the same keeper and queue.
Capturing& capturing() {
  static Capturing c;
  return c;
}

void BM_PlayLogCaptureNoPlay(benchmark::State& state) {
  // Fetched before the loop, so building the keeper and its thread isn't timed.
  const auto& log = capturing().log;
  for (auto _ : state)
    log.info("segment served", {{"segment", 12}, {"bytes", 1'048'576}, {"path", "/media/a.mkv"}});
}
// With 16 threads the figure includes their contention for the one shared keeper.
BENCHMARK(BM_PlayLogCaptureNoPlay)->Threads(1)->Threads(16);

// Differs from the benchmark above mainly by the session field, which ties the record to a play.
void BM_PlayLogCapturePlay(benchmark::State& state) {
  const auto& log = capturing().log;
  for (auto _ : state)
    log.info("playback segment not ready", {{"session", "3f2a9c01d4e5b6a7"},
                                            {"segment", 12},
                                            {"remote_addr", "192.168.1.20:51234"},
                                            {"path", "/media/films/Heat (1995).mkv"},
                                            {"speed", 0.8}});
}
BENCHMARK(BM_PlayLogCapturePlay)->Threads(1)->Threads(16);

// A database holding one stopped play with its log. A failed step leaves its message in error,
// which the benchmark checks before it reads anything.
struct KeptPlay {
  vc::testing::TempDir dir;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  vc::playlog::Keeper keeper;
  int64_t id = 0;
  std::string error;

  KeptPlay() {
    const vc::Context ctx;
    pool = vc::bench::must(vc::db::open_busy(dir.file("bench.db"), std::chrono::seconds(5)),
                           "open the database");
    if (auto st = vc::db::migrate(ctx, *pool); !st) {
      error = st.error().message();
      return;
    }
    q = std::make_unique<vc::db::Queries>(*pool);
    auto user = vc::bench::must(q->create_user(ctx, "ann", "x", false), "create a person");
    auto item = vc::bench::must(
        q->query_one<int64_t>(
            ctx,
            "INSERT INTO history_items (item_type, item_id, title) VALUES ('movie', 1, 'Heat') "
            "RETURNING id"),
        "write the history item");
    auto play = q->query_one<int64_t>(
        ctx,
        "INSERT INTO plays (public_id, user_id, user_name, history_item_id, item_type, state, "
        "started_at, last_seen_at, mode, local_day, local_hour, local_weekday) VALUES "
        "('p', ?, 'ann', ?, 'movie', 'stopped', '2026-01-01T00:00:00.000Z', 't', 'transcode', "
        "'2026-01-01', 0, 4) RETURNING id",
        user.id, item);
    if (!play) {
      error = play.error().message();
      return;
    }
    id = *play;
    // The log and its 300 lines go in as one transaction, so a failed insert leaves no half-filled
    // log to measure.
    auto st = q->transaction(ctx, [&](const vc::db::Queries& tx) -> vc::Status {
      TRY(tx.start_play_log(ctx, "p", "2026-01-01T00:00:00.000Z"));
      for (int n = 1; n <= 300; ++n) {
        std::optional<std::string> data;
        // The lines vary as they are read back: 10 of the 300 carry JSON data (30, 60 up to 300),
        // 42 have level 4, and 100 are of the convert kind against 200 of serve.
        if (n % 30 == 0) data = R"({"positionMs":600000,"waitedMs":2345})";
        TRY(tx.add_play_log_line(
            ctx, {"p", n, "2026-01-01T00:00:01.000Z", n % 7 == 0 ? 4 : 0,
                  n % 3 == 0 ? "convert" : "serve",
                  fmt::format("playback segment not ready segment={} run=2 pieces=4 speed=0.8", n),
                  data}));
      }
      return vc::ok();
    });
    if (!st) error = st.error().message();
    keeper.start(vc::playlog::Options{.queries = *q});
  }
};

void BM_PlayLogGet300Lines(benchmark::State& state) {
  // Static, because the library may call this function several times to settle on an iteration
  // count. The database is filled once, outside the timed loop.
  static KeptPlay p;
  if (!p.error.empty()) return state.SkipWithError(p.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    auto v = p.keeper.lines(ctx, p.id, true);
    // Checking the count on each pass turns a short read into an error instead of a flattering
    // time.
    if (!v || v->lines.size() != 300) return state.SkipWithError("lines not read");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_PlayLogGet300Lines)->Unit(benchmark::kMillisecond);

}  // namespace

// Sending watched marks to Plex, the database side: 10,000 waiting rows of
// five people leased, judged and finished in batches as a pass does
// (target: 2 ms a row outside the paced Plex requests), the expiry of
// 10,000 rows in slices of 500 (target: 2 s in 20 transactions), and a
// watch-state mark of a person linked on three servers against the same
// mark with no Plex at all (target: at most 1.2 times as long, the two
// measured side by side).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "db/migrate.h"
#include "db/queries.h"
#include "plexsync/send_marks.h"
#include "plexsync/service.h"
#include "smoke.h"
#include "testing/testing.h"
#include "watchstate/service.h"

namespace {

using namespace std::chrono_literals;

struct SendFixture {
  vc::testing::TempDir dir;
  vc::testing::FakeClock clock;
  std::unique_ptr<vc::db::Pool> pool;
  std::unique_ptr<vc::db::Queries> q;
  std::unique_ptr<vc::watchstate::Service> watch;
  std::unique_ptr<vc::plexsync::Service> plex;
  std::vector<int64_t> connections;
  std::string error;

  explicit SendFixture(int servers) {
    vc::log::set_default(vc::log::Logger(nullptr));
    if (auto st = build(vc::Context(), servers); !st) error = st.error().message();
  }

  vc::Status build(const vc::Context& ctx, int servers) {
    pool = TRY(vc::db::open_busy(dir.file("vellumcast.db"), 5s));
    TRY(vc::db::migrate(ctx, *pool));
    q = std::make_unique<vc::db::Queries>(*pool);
    for (const char* name : {"ann", "bob", "cat", "dan", "eve"})
      TRY(q->create_user(ctx, name, "x", false));
    TRY(q->exec(ctx, "INSERT INTO libraries (type, name, path) VALUES ('movie', 'Films', '/f')"));
    TRY(q->exec(ctx,
                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 10000) "
                "INSERT INTO movies (library_id, tmdb_id, title) SELECT 1, i, 'Title ' || i "
                "FROM k"));
    for (int s = 0; s < servers; ++s) {
      TRY(q->exec(ctx,
                  "INSERT INTO plex_connections (machine_identifier, origin, owner_plex_id) "
                  "VALUES (?, ?, 1)",
                  fmt::format("m{}", s), fmt::format("https://plex{}.test", s)));
      const int64_t conn = TRY(q->query_one<int64_t>(ctx, "SELECT max(id) FROM plex_connections"));
      connections.push_back(conn);
      TRY(q->exec(ctx,
                  "INSERT INTO plex_user_links (connection_id, plex_user_id, kind, user_id, "
                  "send_watched) SELECT ?, 100 + id, 'account', id, 1 FROM users",
                  conn));
    }
    watch = std::make_unique<vc::watchstate::Service>(
        *q, vc::watchstate::ServiceOptions{.clock = &clock});
    plex = TRY(vc::plexsync::Service::create({.queries = *q,
                                              .watch = watch.get(),
                                              .credentials_dir = dir.path() + "/grants",
                                              .log = vc::log::Logger(nullptr),
                                              .clock = &clock}));
    return vc::ok();
  }

  // Every person marks 2,000 movies watched (10,000 rows on each server,
  // once a pass has spread the marks).
  vc::Status mark_all(const vc::Context& ctx) {
    for (int64_t user = 1; user <= 5; ++user)
      for (int64_t movie = 1 + (user - 1) * 2000; movie <= user * 2000; ++movie)
        TRY(watch->mark_watched(ctx, user, "movie", movie));
    return q->transaction(
        ctx, [&](const vc::db::Queries& tx) { return tx.spread_plex_send_marks(ctx); });
  }
};

// A pass's database work: the next person, their leased batch, each row's
// facts re-read, its outcome decided and finished in its own transaction.
void BM_PlexSendLeaseDecideFinish(benchmark::State& state) {
  SendFixture f(1);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = f.q->exec(ctx, "DELETE FROM plex_send_queue"); !st)
      return state.SkipWithError(st.error().message().c_str());
    if (auto st = f.q->exec(ctx, "DELETE FROM watch_state"); !st)
      return state.SkipWithError(st.error().message().c_str());
    if (auto st = f.mark_all(ctx); !st) return state.SkipWithError(st.error().message().c_str());
    f.clock.advance(3min);
    state.ResumeTiming();
    while (true) {
      auto pick = f.q->next_due_plex_send(ctx, vc::plexsync::stamp(f.clock.now()));
      if (!pick) break;
      auto batch = f.plex->lease_send_batch(ctx, pick->connection_id, pick->user_id);
      if (!batch || batch->empty()) return state.SkipWithError("nothing leased");
      for (const auto& row : *batch) {
        auto wanted = f.plex->wanted(ctx, row);
        if (!wanted || !*wanted) return state.SkipWithError("a row was not wanted");
        const auto decided = vc::plexsync::decide_send(
            {{"1:" + std::to_string(row.item_id), vc::plexsync::ItemResult::Sent}}, false, false,
            true, false);
        const std::string now = vc::plexsync::stamp(f.clock.now());
        auto st = f.q->transaction(ctx, [&](const vc::db::Queries& tx) {
          return f.plex->finish_send(ctx, tx, decided.outcome, decided.keys, row, now);
        });
        if (!st) return state.SkipWithError(st.error().message().c_str());
        ++rows;
      }
    }
  }
  // The time divided by this is the time per row.
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PlexSendLeaseDecideFinish)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(vc::bench::iterations(1));

// 10,000 waiting rows a week old: finished "couldnt_send" in 20 slices.
void BM_PlexSendExpiry(benchmark::State& state) {
  SendFixture f(1);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = f.q->exec(ctx, "DELETE FROM plex_send_queue"); !st)
      return state.SkipWithError(st.error().message().c_str());
    if (auto st = f.q->exec(ctx, "DELETE FROM watch_state"); !st)
      return state.SkipWithError(st.error().message().c_str());
    if (auto st = f.mark_all(ctx); !st) return state.SkipWithError(st.error().message().c_str());
    f.clock.advance(24h * 7 + 1s);
    state.ResumeTiming();
    if (auto st = f.plex->expire_sends(ctx); !st)
      return state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_PlexSendExpiry)->Unit(benchmark::kMillisecond)->Iterations(vc::bench::iterations(3));

// One watched mark (and its unmark, to mark again), linked on N servers.
void BM_PlexSendMarkLinkedOn(benchmark::State& state) {
  SendFixture f(static_cast<int>(state.range(0)));
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const vc::Context ctx;
  int64_t movie = 1;
  for (auto _ : state) {
    if (auto st = f.watch->mark_watched(ctx, 1, "movie", movie); !st)
      return state.SkipWithError(st.error().message().c_str());
    ++movie;
  }
}
// Each mark is of a movie not yet watched, so each queues on every server.
BENCHMARK(BM_PlexSendMarkLinkedOn)
    ->Arg(0)
    ->Arg(3)
    ->Iterations(vc::bench::iterations(5000))
    ->Unit(benchmark::kMicrosecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The same watched marks with no Plex and linked on three servers, side by
// side: 5,000 marks each, in blocks of 250 taken in turn (ABBA, so neither
// always runs second), each block's time over its neighbour's. On a shared
// machine the load and the disk's flushes come and go; two separate runs
// meet different ones, while two blocks in a row meet nearly the same, and
// the median of the blocks' ratios leaves out the block a burst fell in.
// Each block holds the WAL checkpoints its marks bring on (one every 1,000
// pages written, about 90 marks) and ends with one of the rest, so both
// cases meet theirs at the same marks when they write as many pages;
// between blocks the pending marks are spread as the send worker's pass
// does. The ratio of the
// whole times and of the thread's CPU time are given beside it.
void BM_PlexSendMarkLinkedSideBySide(benchmark::State& state) {
  const int64_t block = vc::bench::sized<int64_t>(250, 5);
  const int64_t blocks = vc::bench::sized<int64_t>(20, 2);
  const vc::Context ctx;
  std::vector<double> ratios, cpu_ratios, alone_us, linked_us;
  double alone_total = 0, linked_total = 0;
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
  };
  struct Took {
    double real_us = 0, cpu_us = 0;
  };
  for (auto _ : state) {
    state.PauseTiming();
    SendFixture none(0), linked(3);
    if (!none.error.empty()) return state.SkipWithError(none.error.c_str());
    if (!linked.error.empty()) return state.SkipWithError(linked.error.c_str());
    state.ResumeTiming();
    int64_t movie = 1;
    // A block of marks of movies not yet watched: the time of one mark.
    auto run = [&](SendFixture& f, int64_t first) -> vc::Result<Took> {
      const auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_now();
      for (int64_t m = first; m < first + block; ++m)
        TRY(f.watch->mark_watched(ctx, 1, "movie", m));
      // The block ends with the checkpoint of what its marks left in the
      // log: each block pays for the pages its own marks wrote, and both
      // cases start the next block from an empty log.
      TRY(f.q->exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
      const auto n = static_cast<double>(block);
      return Took{
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
              n,
          (cpu_now() - c0) / n};
    };
    for (int64_t b = 0; b < blocks; ++b, movie += block) {
      const bool linked_first = b % 2 == 1;
      auto first = run(linked_first ? linked : none, movie);
      if (!first) return state.SkipWithError(first.error().message().c_str());
      auto second = run(linked_first ? none : linked, movie);
      if (!second) return state.SkipWithError(second.error().message().c_str());
      const Took a = linked_first ? *second : *first;
      const Took l = linked_first ? *first : *second;
      alone_us.push_back(a.real_us);
      linked_us.push_back(l.real_us);
      alone_total += a.real_us;
      linked_total += l.real_us;
      ratios.push_back(l.real_us / a.real_us);
      cpu_ratios.push_back(l.cpu_us / a.cpu_us);
      // The send worker's pass, every 15 s in the server, untimed: its
      // spread takes the pending marks into the queue.
      state.PauseTiming();
      for (SendFixture* f : {&none, &linked}) {
        auto st = f->q->transaction(
            ctx, [&](const vc::db::Queries& tx) { return tx.spread_plex_send_marks(ctx); });
        if (!st) return state.SkipWithError(st.error().message().c_str());
      }
      state.ResumeTiming();
    }
  }
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_of_totals"] = alone_total > 0 ? linked_total / alone_total : 0;
  state.counters["cpu_ratio"] = median(cpu_ratios);
  state.counters["no_plex_us"] = median(alone_us);
  state.counters["linked_us"] = median(linked_us);
}
BENCHMARK(BM_PlexSendMarkLinkedSideBySide)
    ->Iterations(vc::bench::iterations(1))
    ->Unit(benchmark::kMillisecond);

}  // namespace

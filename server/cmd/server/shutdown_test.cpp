/*
 * Runs run_shutdown on plans made of lambdas and Worker handles, then checks the order of the
 * steps, the lines logged and the Status returned. Steps note themselves in captured locals, and
 * overrun warnings are read back through the TestLogger. Some workers wait on their context and
 * end when asked to stop; others block on a latch, which holds them past the deadline until the
 * test opens it after run_shutdown returns. The last test closes a real database pool instead of a
 * fake one.
 */
#include "cmd/server/shutdown.h"

#include <gtest/gtest.h>

#include <latch>

#include "cmd/server/test_log.h"
#include "db/pool.h"
#include "testing/testing.h"

namespace vc::cmd {
namespace {
using namespace std::chrono_literals;

// Gives back whole log lines; these warnings carry no attributes, so each one equals the worker's
// name plus the fixed ending.
std::vector<std::string> overruns(const testing::LogLines& lines) {
  return lines.messages_with("did not stop in time");
}

// The names of the waited workers, in the order the shutdown joins them.
const std::vector<std::string> kOrder = {"Plex sync",
                                         "live TV listings",
                                         "live sessions",
                                         "playback sessions",
                                         "seek thumbnails",
                                         "recordings",
                                         "ad detection",
                                         "the list refresh",
                                         "the review score fetch",
                                         "new-episode notifications"};

// Workers that end with their context, one per name.
struct PoliteWorkers {
  std::vector<Worker> workers;
  // Tests put pointers to the elements into their plan, so the vector is filled here and must not
  // grow afterwards.
  explicit PoliteWorkers(size_t n) {
    for (size_t i = 0; i < n; i++)
      workers.push_back(Worker::start(Context{}, [](const Context& c) { c.wait(); }));
  }
};

TEST(Shutdown, StepsRunInOrderAndWorkersThatFinishAreNotReported) {
  testing::TestLogger t;
  std::vector<std::string> steps;
  ShutdownPlan plan;
  plan.cancel_requests = [&] { steps.push_back("cancel requests"); };
  plan.http_shutdown = [&](SteadyTime) {
    steps.push_back("http");
    return ok();
  };
  Worker meter = Worker::start(Context{}, [](const Context& c) { c.wait(); });
  plan.meter = &meter;
  plan.flush_meter = [&](SteadyTime) -> Status {
    steps.push_back("flush meter");
    // A failed save of the count costs one warning and nothing more: the plan still returns the
    // ok() of http_shutdown.
    return fail(Error::internal("disk"));
  };
  PoliteWorkers polite(kOrder.size());
  for (size_t i = 0; i < kOrder.size(); i++)
    plan.workers.push_back({kOrder[i], &polite.workers[i]});
  plan.stop_ai = [&](SteadyTime) { steps.push_back("ai"); };
  plan.close_caches = {[&] { steps.push_back("keyframes"); },
                       [&] { steps.push_back("subtitles"); }};
  plan.close_database = [&] { steps.push_back("database"); };
  EXPECT_TRUE(run_shutdown(plan, t.logger));
  EXPECT_EQ(steps, (std::vector<std::string>{"cancel requests", "http", "flush meter", "ai",
                                             "keyframes", "subtitles", "database"}));
  EXPECT_TRUE(overruns(*t.lines).empty());
  for (auto& w : polite.workers) EXPECT_TRUE(w.done().closed());
  EXPECT_TRUE(meter.done().closed());
  auto lines = t.lines->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "shutting down");
  EXPECT_EQ(t.lines->messages_with("reCAPTCHA").size(), 1u);
}

TEST(Shutdown, OverrunsAreReportedInOrderAndTheHttpOverrunIsTheResult) {
  testing::TestLogger t;
  ShutdownPlan plan;
  plan.budget = 30ms;
  // The HTTP server overran: its shutdown used the whole budget.
  plan.http_shutdown = [](SteadyTime deadline) -> Status {
    // Sleeping to the deadline leaves the joins no time at all, so a worker counts as stopped only
    // if it has already ended.
    std::this_thread::sleep_until(deadline);
    return fail(kDeadlineExceeded);
  };
  // Every worker is stuck outside its context, except the playback
  // manager, which has already ended.
  std::latch release(1);
  std::vector<Worker> workers;
  for (const auto& name : kOrder) {
    if (name == "playback sessions") {
      workers.push_back(Worker::start(Context{}, [](const Context&) {}));
      // Without this wait the thread might still be running when its join comes, past the
      // deadline, and would be reported like the stuck ones.
      workers.back().done().wait();
    } else {
      workers.push_back(Worker::start(Context{}, [&](const Context&) { release.wait(); }));
    }
  }
  // Addresses are taken only once the vector is complete, since push_back may move its elements.
  for (size_t i = 0; i < kOrder.size(); i++) plan.workers.push_back({kOrder[i], &workers[i]});
  SteadyTime ai_deadline{};
  plan.stop_ai = [&](SteadyTime d) { ai_deadline = d; };
  // Read before run_shutdown reads its own clock, so its deadline cannot be earlier than start +
  // 30ms; the extra second in the upper bound allows for a slow machine.
  const auto start = std::chrono::steady_clock::now();
  auto st = run_shutdown(plan, t.logger);
  // Opened before the first ASSERT, which may leave the test early, and before the last loop,
  // whose joins have no time limit.
  release.count_down();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  EXPECT_EQ(
      overruns(*t.lines),
      (std::vector<std::string>{
          "Plex sync did not stop in time", "live TV listings did not stop in time",
          "live sessions did not stop in time", "seek thumbnails did not stop in time",
          "recordings did not stop in time", "ad detection did not stop in time",
          "the list refresh did not stop in time", "the review score fetch did not stop in time",
          "new-episode notifications did not stop in time"}));
  // One budget for everything: the AI waits get the same deadline.
  EXPECT_GE(ai_deadline, start + 30ms);
  EXPECT_LT(ai_deadline, start + 30ms + 1s);
  for (auto& w : workers) EXPECT_TRUE(w.join_until(SteadyTime::max()));
}

TEST(Shutdown, WorkersNeverStartedAreSkipped) {
  testing::TestLogger t;
  ShutdownPlan plan;
  plan.budget = 1ms;
  // Holds no thread, yet the plan's pointer to it is not null, so run_shutdown does ask it to stop
  // and join it; it must count as stopped.
  Worker absent;
  std::latch release(1);
  Worker stuck = Worker::start(Context{}, [&](const Context&) { release.wait(); });
  plan.workers = {{"Plex sync", &absent}, {"new-episode notifications", &stuck}};
  // The result is ok even with a stuck worker: overruns are only logged, and a plan without
  // http_shutdown starts from ok().
  EXPECT_TRUE(run_shutdown(plan, t.logger));
  release.count_down();
  EXPECT_EQ(overruns(*t.lines),
            (std::vector<std::string>{"new-episode notifications did not stop in time"}));
}

// A worker that saves its state once it is asked to stop, as the backup or a
// recording would: the database must still be open when it does.
TEST(Shutdown, TheDatabaseClosesOnlyAfterTheWorkersThatUseItHaveStopped) {
  // Declared before the pool, so the folder is removed only after the pool has gone.
  vc::testing::TempDir dir;
  auto pool = db::open_busy(dir.file("vellumcast.db"), 5s);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE((*pool)->exec_context(Context{}, "CREATE TABLE saved (n INTEGER)"));

  // Empty until the worker has tried its insert, which tells a save that never ran from one that
  // failed.
  std::optional<Status> last_write;
  Worker worker = Worker::start(Context{}, [&](const Context& ctx) {
    ctx.wait();
    // Its own context has ended; the final save runs on its own.
    auto n = (*pool)->exec_context(Context{}, "INSERT INTO saved VALUES (1)");
    last_write = n ? ok() : Status(fail(n.error()));
  });
  testing::TestLogger t;
  ShutdownPlan plan;
  plan.workers = {{"the saver", &worker}};
  // If this ran before the join, the insert could meet a closed pool and last_write would hold its
  // error.
  plan.close_database = [&] { (*pool)->close(); };
  EXPECT_TRUE(run_shutdown(plan, t.logger));
  ASSERT_TRUE(worker.done().closed());
  ASSERT_TRUE(last_write.has_value());
  EXPECT_TRUE(*last_write) << last_write->error().message();
  EXPECT_TRUE((*pool)->closed());
  EXPECT_TRUE(overruns(*t.lines).empty());
}

}  // namespace
}  // namespace vc::cmd

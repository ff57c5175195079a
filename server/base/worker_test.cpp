#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace vc {
namespace {
using Clock = std::chrono::steady_clock;

TEST(Worker, JoinStopsAWorkerThatWaitsOnItsContext) {
  std::atomic<bool> saw_end{false};
  Worker w = Worker::start(Context{}, [&](const Context& ctx) {
    ctx.wait();
    saw_end = true;
  });
  EXPECT_FALSE(w.done().closed());
  EXPECT_TRUE(w.join_until(Clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(w.done().closed());
  // Joining again is harmless.
  EXPECT_TRUE(w.join_until(Clock::now()));
}

TEST(Worker, TheParentContextEndsTheWork) {
  CancelSource root(Context{});
  Worker w = Worker::start(root.context(), [](const Context& ctx) { ctx.wait(); });
  root.cancel();
  w.done().wait();
  EXPECT_TRUE(w.join_until(Clock::now()));
}

TEST(Worker, AWorkerThatIgnoresItsContextOverrunsTheDeadlineThenJoinsOnceItEnds) {
  std::latch release(1);
  Worker w = Worker::start(Context{}, [&](const Context&) { release.wait(); });
  EXPECT_FALSE(w.join_until(Clock::now()));
  EXPECT_FALSE(w.done().closed());
  release.count_down();
  EXPECT_TRUE(w.join_until(Clock::now() + std::chrono::hours(1)));
}

TEST(Worker, MovingKeepsTheOneThread) {
  std::atomic<int> runs{0};
  Worker a = Worker::start(Context{}, [&](const Context& ctx) {
    runs++;
    ctx.wait();
  });
  Worker b = std::move(a);
  EXPECT_TRUE(a.join_until(Clock::now()));  // nothing left in a
  EXPECT_TRUE(b.join_until(Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(runs, 1);
}

// Tasks that start tasks of their own, while join runs too: join returns
// only once every one of them has run to its end.
TEST(TaskSet, JoinWaitsForTasksAndTheTasksTheyStart) {
  std::atomic<int> done{0};
  std::latch go(1);
  TaskSet set;
  for (int i = 0; i < 8; i++) {
    set.spawn([&] {
      go.wait();
      set.spawn([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        done++;
      });
      done++;
    });
  }
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go.count_down();
  });
  set.join();
  EXPECT_EQ(done, 16);
  opener.join();
  set.spawn([&] { done++; });  // still usable after a join
  set.join();
  EXPECT_EQ(done, 17);
}

}  // namespace
}  // namespace vc

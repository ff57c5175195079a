#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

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

}  // namespace
}  // namespace vc

#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace vc {
namespace {
using Clock = std::chrono::steady_clock;

TEST(Worker, JoinStopsAWorkerThatWaitsOnItsContext) {
  std::atomic<bool> saw_end{false};
  Worker w = Worker::Start(Context{}, [&](const Context& ctx) {
    ctx.wait();
    saw_end = true;
  });
  EXPECT_FALSE(w.done().closed());
  EXPECT_TRUE(w.JoinUntil(Clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(saw_end);
  EXPECT_TRUE(w.done().closed());
  // Joining again is harmless.
  EXPECT_TRUE(w.JoinUntil(Clock::now()));
}

TEST(Worker, TheParentContextEndsTheWork) {
  CancelSource root(Context{});
  Worker w = Worker::Start(root.context(), [](const Context& ctx) { ctx.wait(); });
  root.cancel();
  w.done().wait();
  EXPECT_TRUE(w.JoinUntil(Clock::now()));
}

TEST(Worker, AWorkerThatIgnoresItsContextOverrunsTheDeadlineThenJoinsOnceItEnds) {
  std::latch release(1);
  Worker w = Worker::Start(Context{}, [&](const Context&) { release.wait(); });
  EXPECT_FALSE(w.JoinUntil(Clock::now()));
  EXPECT_FALSE(w.done().closed());
  release.count_down();
  EXPECT_TRUE(w.JoinUntil(Clock::now() + std::chrono::hours(1)));
}

TEST(Worker, MovingKeepsTheOneThread) {
  std::atomic<int> runs{0};
  Worker a = Worker::Start(Context{}, [&](const Context& ctx) {
    runs++;
    ctx.wait();
  });
  Worker b = std::move(a);
  EXPECT_TRUE(a.JoinUntil(Clock::now()));  // nothing left in a
  EXPECT_TRUE(b.JoinUntil(Clock::now() + std::chrono::hours(1)));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vc

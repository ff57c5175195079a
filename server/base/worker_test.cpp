#include "base/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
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

// A pass of one key, run the way the scanner and the matcher run theirs.
struct OnePass {
  std::mutex mu;
  std::condition_variable idle;
  PassHolds st;      // guarded by mu
  int released = 0;  // guarded by mu
  Status hold(const Context& ctx) {
    return hold_pass(
        ctx, mu, idle, [&]() -> PassHolds& { return st; },
        [&] {
          std::lock_guard lock(mu);
          --st.holds;
          ++released;
        });
  }
};

TEST(HoldPass, StopsTheRunningPassAndReturnsOnceItHasEnded) {
  OnePass p;
  auto pass = std::make_shared<CancelSource>(Context{});
  {
    std::lock_guard lock(p.mu);
    p.st.running = true;
    p.st.pass = pass;
  }
  std::jthread runner([&] {
    pass->context().wait();  // the hold's cancel ends it
    {
      std::lock_guard lock(p.mu);
      p.st.running = false;
    }
    p.idle.notify_all();
  });
  ASSERT_TRUE(p.hold(Context{}));
  std::lock_guard lock(p.mu);
  EXPECT_FALSE(p.st.running);
  EXPECT_EQ(p.st.holds, 1);
  EXPECT_EQ(p.released, 0);
}

TEST(HoldPass, AContextThatEndsFirstGivesTheHoldBack) {
  OnePass p;
  {
    std::lock_guard lock(p.mu);
    p.st.running = true;  // a pass with no cancellation of its own never ends
  }
  CancelSource cs(Context{});
  cs.cancel();  // the hold is counted first, then given back
  auto st = p.hold(cs.context());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kCanceled));
  std::lock_guard lock(p.mu);
  EXPECT_EQ(p.st.holds, 0);
  EXPECT_EQ(p.released, 1);
}

}  // namespace
}  // namespace vc

// The background jobs of the viewing state.
#include "aiviewing/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace vc::aiviewing {
namespace {

TEST(ViewingState, BackgroundStopsWithTheRootAndDoneWaitsForJobs) {
  CancelSource root{Context::background()};
  ViewingState v(root.context());
  std::latch started(1), release(1);
  std::atomic<bool> finished = false;
  ASSERT_TRUE(v.background([&](const Context&) {
    started.count_down();
    release.wait();
    finished = true;
  }));
  // The job must be running before the cancel, or the check that done is still open would prove
  // nothing.
  started.wait();
  root.cancel();
  std::atomic<bool> ran = false;
  EXPECT_FALSE(v.background([&](const Context&) { ran = true; }));
  EXPECT_FALSE(v.done().closed());  // a job still runs
  release.count_down();
  // The waiter closes done only after joining the jobs, so finished is set by the time it is read.
  v.done().wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vc::aiviewing

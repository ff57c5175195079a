/*
 * Pins down when a busy unit of work is tried again, how long the waits are and which error comes
 * back in the end. Most tests pass a fake clock whose recorded sleeps show the exact waits without
 * real time passing; the last one uses the real clock.
 */
#include "db/retry.h"

#include <gtest/gtest.h>

#include <numeric>

#include "db/errors.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// 5 is SQLite's code for a busy database, the one condition that is retried.
Status busy() {
  return std::unexpected(sqlite_error(5, "database is locked"));
}

TEST(RetryBusy, SuccessAtOnceCallsOnceAndNeverSleeps) {
  testing::FakeClock clock;
  int calls = 0;
  Status st = retry_busy(
      Context::background(), 60s,
      [&] {
        ++calls;
        return ok();
      },
      clock);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(RetryBusy, OtherErrorsAreReturnedWithoutRetry) {
  struct Case {
    const char* name;
    Error err;
  };
  // The first case has a message much like that of busy(), but its code is 6, a table lock, so the
  // decision must rest on the code and not on the text.
  const Case cases[] = {
      {"locked is not busy", sqlite_error(6, "database table is locked")},
      {"unique violation", sqlite_error(2067, "UNIQUE constraint failed: t.a")},
      {"not an sqlite error", Error::internal("boom")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    int calls = 0;
    Status st = retry_busy(
        Context::background(), 60s,
        [&]() -> Status {
          ++calls;
          return std::unexpected(c.err);
        },
        clock);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err.message());
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.sleeps().empty());
  }
}

TEST(RetryBusy, WaitsDoubleToOneSecondAndStopAtTheBudget) {
  testing::FakeClock clock;
  int calls = 0;
  Status st = retry_busy(
      Context::background(), 60s,
      [&] {
        ++calls;
        return busy();
      },
      clock);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is_busy(st.error()));

  const auto sleeps = clock.sleeps();
  // Fatal, since the loop below indexes the first seven waits.
  ASSERT_GE(sleeps.size(), 7u);
  const Duration first[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  for (size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(sleeps[i], first[i]) << "wait " << i;
  // Stops before the last wait, which is shorter than the cap.
  for (size_t i = 5; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 1000ms) << "wait " << i;
  // The last wait is cut to what is left, so the waits add up to the budget.
  EXPECT_EQ(std::accumulate(sleeps.begin(), sleeps.end(), Duration::zero()), 60s);
  // The first five waits add up to 1550 ms, leaving 58450 ms: 58 full seconds and then 450 ms.
  EXPECT_EQ(sleeps.back(), 450ms);
  // Each wait is followed by a try, and one try comes before the first wait: 64 waits give 65
  // calls.
  EXPECT_EQ(calls, static_cast<int>(sleeps.size()) + 1);
}

TEST(RetryBusy, BudgetCountsFromTheFirstBusyResult) {
  testing::FakeClock clock;
  int calls = 0;
  // The first try is slow (30 s, longer than the budget) before it turns out busy.
  Status st = retry_busy(
      Context::background(), 1s,
      [&] {
        // Counted from the first call, the 1 s budget would be gone before any retry. Counted from
        // the busy result, the three waits use 350 ms of it and the fourth try succeeds.
        if (++calls == 1) clock.advance(30s);
        return calls < 4 ? busy() : ok();
      },
      clock);
  EXPECT_TRUE(st);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{50ms, 100ms, 200ms}));
}

TEST(RetryBusy, CancelledContextEndsTheWaitWithItsError) {
  testing::FakeClock clock;
  CancelSource cancel(Context::background());
  int calls = 0;
  Status st = retry_busy(
      cancel.context(), 60s,
      [&] {
        // Cancels during the second try, which still returns busy. The next wait then fails at
        // once, so one sleep is recorded and the context's error replaces the busy one.
        if (++calls == 2) cancel.cancel(Error(ErrorKind::Canceled, "shutting down"));
        return busy();
      },
      clock);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "shutting down");
  EXPECT_FALSE(is_busy(st.error()));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{50ms}));
}

TEST(RetryBusy, RealClockWaitIsCutShortByCancel) {
  // A 60 s budget on the real clock; a context that is already over makes the
  // first wait return at once with the context's error.
  CancelSource cancel(Context::background());
  cancel.cancel();
  Status st = retry_busy(cancel.context(), 60s, [] { return busy(); });
  ASSERT_FALSE(st);
  // No error was given to cancel(), so either form of cancellation is accepted.
  EXPECT_TRUE(st.error().is(kCanceled) || st.error().is(ErrorKind::Canceled));
}

}  // namespace
}  // namespace vc::db

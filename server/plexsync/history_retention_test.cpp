/*
 * Runs the cut-off over a table of setting texts against one fixed moment, checking the exact
 * result and that it is never later than that moment.
 */
#include "plexsync/history_retention.h"

#include <gtest/gtest.h>

namespace vc::plexsync {
namespace {

TEST(HistoryRetention, TheSettingBecomesABoundedCutoffThatNeverWrapsIntoTheFuture) {
  const Time now = Time::from_civil(2026, 3, 5, 7, 8, 9);
  const Time epoch = Time::from_unix(0);
  // Thirty days back from 5 March 2026 crosses a 28-day February: 5 + 28 - 30 gives 3 February.
  struct Case {
    const char* setting;
    Time cutoff;
  } cases[] = {
      {"30", Time::from_civil(2026, 2, 3, 7, 8, 9)},
      {"3", Time::from_civil(2026, 3, 2, 7, 8, 9)},
      {"0", epoch},
      {"-5", epoch},
      {"", epoch},
      {"thirty", epoch},
      // Capped at 36,500 days, which lies before 1970: everything is kept.
      {"1000000000000000", epoch},
      {"36500", epoch},
      {"20000", Time::from_civil(1971, 6, 2, 7, 8, 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const Time got = history_retention_cutoff(c.setting, now);
    EXPECT_EQ(got, c.cutoff);
    EXPECT_LE(got, now);
  }
}

}  // namespace
}  // namespace vc::plexsync

/*
 * Checks the sharing of tuners and the repeating slot with tables of inputs and complete expected
 * results. Both functions are pure, so no fixture or clock is needed and each case stands alone.
 */
#include "dvr/planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vc::dvr {
namespace {

// Puts all planning times on one date, so cases differ only by time of day.
Time at(int hour, int minute) {
  return Time::from_civil(2026, 3, 5, hour, minute);
}

// The defaults give a waiting recording on source "s1", so a case spells out only what it tests.
// The designated initialisers must keep the order of Interval's fields.
Interval iv(std::string id, std::string channel, Time start, Time end, int64_t priority,
            bool running = false, std::string source = "s1") {
  return {.id = std::move(id),
          .source = std::move(source),
          .channel = std::move(channel),
          .start = start,
          .end = end,
          .priority = priority,
          .running = running};
}

TEST(DvrPlan, SharesTunersByChannelPriorityAndRunning) {
  struct Case {
    const char* name;
    std::vector<Interval> intervals;
    Capacity capacity;
    std::map<std::string, bool> want;
  };
  // In the first case C would make three channels on two tuners at 20:45, while D joins channel 1
  // at 20:50 and leaves the count at two. In the running case S is kept although channels 2 and 3
  // exceed the one tuner, and A loses despite its better priority. In the last case C fits at
  // 20:00 beside A, but at 20:15 B makes a third channel.
  const std::vector<Case> cases = {
      {"three channels at once on two tuners: the third waits, a later one on a held channel fits",
       {iv("A", "1", at(20, 0), at(21, 0), 1), iv("B", "2", at(20, 30), at(21, 30), 2),
        iv("C", "3", at(20, 45), at(21, 15), 3), iv("D", "1", at(20, 50), at(21, 10), 4)},
       {{"s1", 2}},
       {{"A", true}, {"B", true}, {"C", false}, {"D", true}}},
      {"one channel shares one tuner",
       {iv("A", "5", at(20, 0), at(21, 0), 1), iv("B", "5", at(20, 0), at(21, 0), 2)},
       {{"s1", 1}},
       {{"A", true}, {"B", true}}},
      {"touching intervals do not overlap",
       {iv("A", "1", at(20, 0), at(21, 0), 1), iv("B", "2", at(21, 0), at(22, 0), 2)},
       {{"s1", 1}},
       {{"A", true}, {"B", true}}},
      {"a running recording keeps its tuner over capacity and goes first",
       {iv("A", "1", at(20, 0), at(21, 0), 1), iv("R", "2", at(20, 0), at(21, 0), 9, true),
        iv("S", "3", at(20, 0), at(21, 0), 10, true)},
       {{"s1", 1}},
       {{"A", false}, {"R", true}, {"S", true}}},
      {"equal priorities: the smaller id goes first",
       {iv("b", "1", at(20, 0), at(21, 0), 5), iv("a", "2", at(20, 0), at(21, 0), 5)},
       {{"s1", 1}},
       {{"a", true}, {"b", false}}},
      {"no capacity entry: nothing fits",
       {iv("A", "1", at(20, 0), at(21, 0), 1, false, "gone-source")},
       {{"s1", 2}},
       {{"A", false}}},
      {"sources count apart",
       {iv("A", "1", at(20, 0), at(21, 0), 1), iv("B", "2", at(20, 0), at(21, 0), 2, false, "s2")},
       {{"s1", 1}, {"s2", 1}},
       {{"A", true}, {"B", true}}},
      {"a later start inside the interval is checked, not only its own start",
       {iv("A", "1", at(20, 0), at(20, 30), 1), iv("B", "2", at(20, 15), at(21, 0), 2),
        iv("C", "3", at(20, 0), at(22, 0), 3)},
       {{"s1", 2}},
       {{"A", true}, {"B", true}, {"C", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole maps, so a refused recording must be present with false and not merely
    // absent.
    EXPECT_EQ(plan(c.intervals, c.capacity), c.want);
  }
}

TEST(DvrManualTimes, FollowsTheZoneTheDaysAndBothEnds) {
  struct Case {
    const char* name;
    Time from;
    int minute;
    int days;
    std::string zone;
    Time until;
    std::vector<Time> want;
  };
  // Minute 150 is 02:30, and 127 sets all seven weekday bits. In New York that is 07:30 UTC on 7
  // March at five hours behind, does not exist on the 8th, and is 06:30 UTC on the 9th at four
  // hours behind. The Wednesday case also stops early: 18 March lies before its until, but the 15
  // dates from 1 March end on the 15th.
  const std::vector<Case> cases = {
      {"daily 02:30 across New York's spring-forward skips that date",
       Time::from_civil(2026, 3, 7, 0, 0, 0, 0, -5 * 3600),
       150,
       127,
       "America/New_York",
       Time::from_civil(2026, 3, 9, 23, 0, 0, 0, -4 * 3600),
       {Time::from_civil(2026, 3, 7, 7, 30), Time::from_civil(2026, 3, 9, 6, 30)}},
      {"London's evening slot moves an hour in UTC when summer time starts",
       Time::from_civil(2026, 3, 28, 0, 0),
       20 * 60,
       127,
       "Europe/London",
       Time::from_civil(2026, 3, 29, 23, 0),
       {Time::from_civil(2026, 3, 28, 20, 0), Time::from_civil(2026, 3, 29, 19, 0)}},
      {"no days: nothing",
       Time::from_civil(2026, 3, 2, 0, 0),
       600,
       0,
       "UTC",
       Time::from_civil(2026, 3, 9, 0, 0),
       {}},
      {"a candidate at the start and one at the end are both kept",
       Time::from_civil(2026, 3, 2, 10, 0),
       600,
       127,
       "UTC",
       Time::from_civil(2026, 3, 4, 10, 0),
       {Time::from_civil(2026, 3, 2, 10, 0), Time::from_civil(2026, 3, 3, 10, 0),
        Time::from_civil(2026, 3, 4, 10, 0)}},
      {"one weekday only (Wednesday)",
       Time::from_civil(2026, 3, 1, 0, 0),
       600,
       1 << 3,
       "UTC",
       Time::from_civil(2026, 3, 20, 0, 0),
       {Time::from_civil(2026, 3, 4, 10, 0), Time::from_civil(2026, 3, 11, 10, 0)}},
      {"an unknown zone gives nothing",
       Time::from_civil(2026, 3, 2, 0, 0),
       600,
       127,
       "Nowhere/Atlantis",
       Time::from_civil(2026, 3, 9, 0, 0),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manual_times(c.from, c.minute, c.days, c.zone, c.until), c.want);
  }
}

// until is in June, so only the limit on dates can end the list. Each date from 1 to 15 March
// gives one start, because the first slot at 10:00 is still ahead of the midnight start.
TEST(DvrManualTimes, NeverLooksPastFifteenDates) {
  const auto got = manual_times(Time::from_civil(2026, 3, 1, 0, 0), 600, 127, "UTC",
                                Time::from_civil(2026, 6, 1, 0, 0));
  // Must stop the test on a mismatch, since back() on an empty vector is undefined.
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got.back(), Time::from_civil(2026, 3, 15, 10, 0));
}

}  // namespace
}  // namespace vc::dvr

/*
 * Drives the transfer registry with a fake clock and checks expiry, bit rate, progress and
 * listing. Time moves only by advance, so the limits can be tested to the nanosecond.
 */
#include "offline/transfers.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::offline {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Info info(std::string record, int64_t user = 1) {
  return Info{.record = std::move(record), .user_id = user, .mode = "direct"};
}

TEST(Transfers, AnEntryLivesSixtySecondsAfterItsLastReport) {
  vc::testing::FakeClock clock;
  Transfers t(clock);
  t.add(10, 0, info("a"));
  clock.advance(seconds(60));
  ASSERT_EQ(t.list(0).size(), 1u) << "exactly 60 s old is kept";
  clock.advance(nanoseconds(1));
  // This listing also drops the entry, so the report that follows creates a new one with its own
  // start time and byte count.
  EXPECT_TRUE(t.list(0).empty());
  // A new entry after the lapse starts again from zero.
  t.add(5, 0.5, info("a"));
  ASSERT_EQ(t.list(0).size(), 1u);
  EXPECT_EQ(t.list(0)[0].bytes_sent, 5);
  EXPECT_EQ(t.list(0)[0].started_at, clock.now());
}

TEST(Transfers, BandwidthIsAveragedOverTheTransfersAgeAndTheLastThirtySeconds) {
  struct Case {
    const char* name;
    Duration listed_after;
    int64_t want;
  };
  // The megabyte is 8,000,000 bits, divided by the transfer's age but by no less than one second.
  // At 30 seconds its slot is too old and the sum is 0.
  const Case cases[] = {
      {"in its first second", seconds(0), 8'000'000},
      {"ten seconds on", seconds(10), 800'000},
      {"29 seconds on", seconds(29), 8'000'000 / 29},
      {"30 seconds on: the second no longer counts", seconds(30), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and registry for each case keep the ages from adding up.
    vc::testing::FakeClock clock;
    Transfers t(clock);
    t.add(1'000'000, 0, info("a"));
    clock.advance(c.listed_after);
    auto l = t.list(0);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].bandwidth, c.want);
  }
}

TEST(Transfers, ProgressNeverFallsNorPassesOne) {
  vc::testing::FakeClock clock;
  Transfers t(clock);
  t.add(1, -1, info("a"));
  EXPECT_EQ(t.list(0)[0].progress, 0) << "-1 says nothing";
  // Each pair is the fraction reported and the one expected to stand, and the steps build on each
  // other.
  const std::pair<double, double> steps[] = {{0.4, 0.4}, {0.2, 0.4}, {1.5, 1}, {-1, 1}};
  for (auto [reported, want] : steps) {
    SCOPED_TRACE(reported);
    t.add(1, reported, info("a"));
    EXPECT_EQ(t.list(0)[0].progress, want);
  }
  // The first report and the four steps sent one byte each; bytes count even when the fraction
  // says nothing.
  EXPECT_EQ(t.list(0)[0].bytes_sent, 5);
}

TEST(Transfers, ListsOnePersonOrEveryoneOldestFirst) {
  vc::testing::FakeClock clock;
  Transfers t(clock);
  // The names are out of alphabetical order on purpose of the check: only sorting by start time
  // gives b, c, a.
  t.add(1, 0, info("b", 7));
  clock.advance(seconds(1));
  t.add(1, 0, info("c", 8));
  clock.advance(seconds(1));
  t.add(1, 0, info("a", 7));
  auto all = t.list(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].info.record, "b");
  EXPECT_EQ(all[1].info.record, "c");
  EXPECT_EQ(all[2].info.record, "a");
  auto seven = t.list(7);
  ASSERT_EQ(seven.size(), 2u);
  EXPECT_EQ(seven[0].info.record, "b");
  EXPECT_EQ(seven[1].info.record, "a");
  // The latest report's description stands; forgetting drops the entry.
  Info renamed = info("a", 7);
  renamed.device_name = "Phone";
  t.add(1, 0, renamed);
  // A new report leaves the start time alone, so the renamed entry is still second.
  EXPECT_EQ(t.list(7)[1].info.device_name, "Phone");
  t.forget("a");
  EXPECT_EQ(t.list(7).size(), 1u);
}

}  // namespace
}  // namespace vc::offline

#include "trickplay/schedule.h"

#include <gtest/gtest.h>

namespace vc::trickplay {
namespace {

using namespace std::chrono_literals;
using Due = Schedule::Due;

TEST(Schedule, SweepThenFirstPassAfterDelayAndBursts) {
  const Schedule::Time t0{};
  Schedule s(2min, 6h, 24h, t0);
  EXPECT_EQ(s.next_wake(), t0 + 2min);
  EXPECT_EQ(s.due(t0 + 119s, false), Due{});
  // The first pass is preceded by a sweep.
  EXPECT_EQ(s.due(t0 + 2min, false), (Due{.sweep = true, .pass = true}));
  const auto end = t0 + 3min;
  EXPECT_FALSE(s.pass_ended(end));

  // Ten changes 30 s apart while idle: one pass 2 minutes after the last.
  auto t = end;
  for (int i = 0; i < 10; ++i) {
    t += 30s;
    s.changed(t, false);
    EXPECT_EQ(s.due(t, false), Due{});
  }
  EXPECT_EQ(s.next_wake(), t + 2min);
  EXPECT_EQ(s.due(t + 119s, false), Due{});
  EXPECT_EQ(s.due(t + 2min, false), Due{.pass = true});
  EXPECT_EQ(s.due(t + 10min, false), Due{});
}

TEST(Schedule, WhatComesDuringAPassWaitsForItsEnd) {
  const Schedule::Time t0{};
  Schedule s(2min, 6h, 24h, t0);
  ASSERT_TRUE(s.due(t0 + 2min, false).pass);
  // A change, a request and the periodic sweep while it runs.
  s.changed(t0 + 5min, true);
  s.asked(t0 + 6min, true);
  EXPECT_EQ(s.due(t0 + 24h + 2min, true), Due{});
  const auto end = t0 + 25h;
  EXPECT_TRUE(s.pass_ended(end));  // the sweep that fell due meanwhile
  EXPECT_EQ(s.due(end + 119s, false), Due{});
  EXPECT_EQ(s.due(end + 2min, false), Due{.pass = true});
  EXPECT_FALSE(s.pass_ended(end + 3min));
  EXPECT_EQ(s.due(end + 1h, false), Due{});
}

TEST(Schedule, AskedAndPeriodicPassesStartAtOnceWhileIdle) {
  const Schedule::Time t0{};
  Schedule s(2min, 6h, 24h, t0);
  ASSERT_TRUE(s.due(t0 + 2min, false).pass);
  (void)s.pass_ended(t0 + 3min);
  s.asked(t0 + 10min, false);
  EXPECT_EQ(s.due(t0 + 10min, false), Due{.pass = true});
  (void)s.pass_ended(t0 + 11min);
  EXPECT_EQ(s.next_wake(), t0 + 6h);
  EXPECT_EQ(s.due(t0 + 6h, false), Due{.pass = true});
  (void)s.pass_ended(t0 + 6h + 1min);
  // The daily sweep alone, while idle.
  EXPECT_EQ(s.due(t0 + 24h, false), (Due{.sweep = true, .pass = true}));
}

}  // namespace
}  // namespace vc::trickplay

/*
 * Runs watched_at over a table of segment lists and lengths and compares each result in
 * milliseconds.
 */
#include "playback/decision/watched_point.h"

#include <gtest/gtest.h>

#include <vector>

namespace vc::playback {
namespace {

TEST(WatchedAt, FinalCreditsStartCappedAtNinetyTwoPercent) {
  const Segment intro{.kind = "intro", .start_ms = 60'000};
  // final keeps its default of false, so this block must be passed over.
  const Segment mid_credits{.kind = "credits", .start_ms = 1'000'000};
  const Segment credits_50{.kind = "credits", .start_ms = 3'000'000, .final = true};
  const Segment credits_58{.kind = "credits", .start_ms = 3'480'000, .final = true};
  const Segment credits_at_0{.kind = "credits", .start_ms = 0, .final = true};
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    int64_t duration_ms;
    int64_t want;
  };
  // For 60 min, 3'600'000 ms, the cap is 3'312'000: a start at 3'000'000 stands, one at 3'480'000
  // is cut. For 1'001 the product 92'092 divided by 100 drops its remainder and gives 920.
  const Case cases[] = {
      {"no segments: 92 %", {}, 3'600'000, 3'312'000},
      {"integer division", {}, 1'001, 920},
      {"final credits at 50 of 60 min", {intro, credits_50}, 3'600'000, 3'000'000},
      {"final credits at 58 min: capped", {credits_58}, 3'600'000, 3'312'000},
      {"credits not marked final do not count", {mid_credits}, 3'600'000, 3'312'000},
      {"final credits from the start do not count", {credits_at_0}, 3'600'000, 3'312'000},
      {"the first final block decides", {credits_50, credits_58}, 3'600'000, 3'000'000},
  };
  for (const auto& c : cases) {
    // Puts the row's name into a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watched_at(c.segments, c.duration_ms), c.want);
  }
}

}  // namespace
}  // namespace vc::playback

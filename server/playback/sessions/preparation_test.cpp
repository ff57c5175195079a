/*
 * Checks both report builders against worked figures, with no session or FFmpeg involved. A table
 * takes the VOD report through merging, head placement and truncation, and a few direct calls
 * probe the event report's shift to file time and its paused flag.
 */
#include "playback/sessions/preparation.h"

#include <gtest/gtest.h>

namespace vc::playback {
namespace {

TEST(Preparation, VodPiecesMergeWithin25Ms) {
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, int64_t>> pieces;
    int64_t head_us;
    std::vector<PreparedRange> ranges;
    std::optional<int64_t> requested, lead;
  } cases[] = {
      {"20 ms apart: one range",
       {{0, 6'000'000}, {6'020'000, 12'000'000}},
       0,
       {{0, 12000}},
       {},
       {}},
      {"30 ms apart: two",
       {{0, 6'000'000}, {6'030'000, 12'000'000}},
       0,
       {{0, 6000}, {6030, 12000}},
       {},
       {}},
      {"head inside a range",
       {{0, 6'000'000}, {6'020'000, 12'000'000}},
       9'000'000,
       {{0, 12000}},
       9000,
       3000},
      {"head in a gap",
       {{0, 6'000'000}, {20'000'000, 26'000'000}},
       12'000'000,
       {{0, 6000}, {20000, 26000}},
       12000,
       {}},
      {"a piece inside the last range keeps its end",
       {{0, 12'000'000}, {6'000'000, 8'000'000}},
       0,
       {{0, 12000}},
       {},
       {}},
      {"µs truncated to ms", {{1'999, 6'000'999}}, 0, {{1, 6000}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One live run is passed for each row, so paused stays false here; the empty call after the
    // loop covers zero runs.
    Preparation p = vod_preparation(c.pieces, c.head_us, 1);
    EXPECT_EQ(p.playlist, "vod");
    EXPECT_EQ(p.ranges, c.ranges);
    EXPECT_EQ(p.requested_end_ms, c.requested);
    EXPECT_EQ(p.lead_ms, c.lead);
    EXPECT_FALSE(p.paused);
  }
  EXPECT_TRUE(vod_preparation({}, 0, 0).paused);
}

TEST(Preparation, EventSessions) {
  // Adding the 60000 start turns 8000 to 40000 into 68000 to 100000 and the served 20000 into
  // 80000. The lead is a difference, 40000 - 20000, so it needs no shift.
  Preparation p = event_preparation(
      {.start_ms = 60000, .evicted_ms = 8000, .prepared_ms = 40000, .served_ms = 20000});
  EXPECT_EQ(p.playlist, "event");
  EXPECT_EQ(p.ranges, (std::vector<PreparedRange>{{68000, 100000}}));
  EXPECT_EQ(p.requested_end_ms, 80000);
  EXPECT_EQ(p.lead_ms, 20000);
  // Waiting for the viewer with no run: paused; complete: not.
  EXPECT_TRUE(p.paused);
  EXPECT_FALSE(event_preparation({.prepared_ms = 40000, .finished = true}).paused);
  EXPECT_FALSE(event_preparation({.prepared_ms = 40000, .run_active = true}).paused);
  // With the ends at zero, evicted is not below prepared, so no range is made, and served 0 counts
  // as nothing asked yet.
  Preparation fresh = event_preparation({});
  EXPECT_TRUE(fresh.ranges.empty());
  EXPECT_FALSE(fresh.requested_end_ms);
}

}  // namespace
}  // namespace vc::playback

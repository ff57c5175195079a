/*
 * Checks how start timings add up, finish, travel in a context and reach the log, and how the list
 * of recent starts and its JSON behave. A fake clock is advanced by hand between marks, so the
 * expected durations are exact and no test sleeps. Log output is captured by a handler that stores
 * records in memory, which lets the tests inspect level, message and attribute order.
 */
#include "playback/sessions/start_timing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/testing.h"

namespace vc::playback {
namespace {

using namespace std::chrono_literals;

// Keeps every record with its level and attributes.
class Records final : public log::Handler {
 public:
  // Accepts every level, because a start below the threshold is logged at debug and would
  // otherwise not be captured.
  bool enabled(int) const override { return true; }
  void handle(const log::Record& r) override { records.push_back(r); }
  std::vector<log::Record> records;
};

// The result points into the caller's attributes and is valid only as long as they are; null means
// the key is absent.
const log::Attr* find(std::span<const log::Attr> attrs, std::string_view key) {
  auto it =
      std::find_if(attrs.begin(), attrs.end(), [&](const log::Attr& a) { return a.key == key; });
  return it == attrs.end() ? nullptr : &*it;
}

// The two names alternate, so merging only neighbouring marks would give four steps. Summed by
// name they are 5 + 2 = 7 ms and 30 + 40 = 70 ms, in order of first appearance.
TEST(StartTiming, MarksOfOneNameSumIntoTheirFirstPlace) {
  testing::FakeClock clock;
  StartTiming t(clock);
  clock.advance(5ms);
  t.mark("process_slot");
  clock.advance(30ms);
  t.mark("ffmpeg");
  clock.advance(2ms);
  t.mark("process_slot");
  clock.advance(40ms);
  t.mark("ffmpeg");
  auto f = t.finish();
  ASSERT_EQ(f.steps.size(), 2u);
  EXPECT_EQ(f.steps[0].name, "process_slot");
  EXPECT_EQ(f.steps[0].ms, 7);
  EXPECT_EQ(f.steps[1].name, "ffmpeg");
  EXPECT_EQ(f.steps[1].ms, 70);
  EXPECT_EQ(f.total, 77ms);
}

// Covers both sides of the 1 ms limit for the remainder, and the difference between the truncated
// step value and the full duration in the total.
TEST(StartTiming, RestStepAndMillisecondsTable) {
  struct Case {
    const char* name;
    Duration step;
    Duration after_last;
    bool has_rest;
    int64_t step_ms;
  };
  const Case cases[] = {
      {"remainder of 0.6 ms is dropped", 10ms, 600us, false, 10},
      {"remainder of 1 ms is a rest step", 10ms, 1ms, true, 10},
      {"1.9 ms shows as 1 but counts whole", 1900us, 0ms, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock clock;
    StartTiming t(clock);
    clock.advance(c.step);
    t.mark("session");
    clock.advance(c.after_last);
    auto f = t.finish();
    bool rest = std::any_of(f.steps.begin(), f.steps.end(),
                            [](const StartTimingStep& s) { return s.name == "rest"; });
    EXPECT_EQ(rest, c.has_rest);
    EXPECT_EQ(f.steps[0].ms, c.step_ms);
    // With a dropped remainder the total is the marked step alone: 10 ms, not 10.6 ms. The last
    // case expects the full 1.9 ms although its step shows 1.
    EXPECT_EQ(f.total, c.has_rest ? c.step + c.after_last : c.step);
  }
}

TEST(StartTiming, FinishedTimingIgnoresMarksAndAnswersTheSame) {
  testing::FakeClock clock;
  StartTiming t(clock);
  clock.advance(4ms);
  t.mark("storage");
  clock.advance(3ms);
  // The first finish turns the 3 ms since the last mark into the rest step and closes the timing.
  auto first = t.finish();
  clock.advance(50ms);
  // Neither the 50 ms that passed nor this mark may show up in the second answer.
  t.mark("late");
  auto second = t.finish();
  EXPECT_EQ(first.total, second.total);
  ASSERT_EQ(second.steps.size(), 2u);  // "storage" and one "rest"
  EXPECT_EQ(second.steps[1].name, "rest");
  EXPECT_EQ(second.steps[1].ms, 3);
}

// The mark goes through the context while the result is read from the original pointer, which
// proves that both refer to the same timing.
TEST(StartTiming, ContextCarriesTheTiming) {
  testing::FakeClock clock;
  auto t = std::make_shared<StartTiming>(clock);
  Context ctx = with_start_timing(Context{}, t);
  clock.advance(2ms);
  mark_start(ctx, "storage");
  mark_start(Context{}, "nowhere");  // no timing: nothing happens
  auto f = t->finish();
  // No time passes after the mark, so there is no rest step to count.
  ASSERT_EQ(f.steps.size(), 1u);
  EXPECT_EQ(f.steps[0].name, "storage");
  EXPECT_EQ(start_timing_of(Context{}), nullptr);
}

// The first case lies exactly on the 3 s threshold and must warn; one millisecond less must stay
// at debug.
TEST(StartTiming, SlowStartThresholdAndLine) {
  struct Case {
    Duration total;
    const char* message;
    int level;
  };
  const Case cases[] = {
      {3s, "slow playback start", static_cast<int>(log::Level::Warn)},
      {2999ms, "playback start timing", static_cast<int>(log::Level::Debug)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::FakeClock clock;
    auto records = std::make_shared<Records>();
    log::Logger logger(records);
    StartTiming t(clock);
    clock.advance(c.total);
    t.mark("first_segment");
    StartRecord rec = log_start(&t, &logger, clock,
                                {.threshold = 3s,
                                 .kind = "file",
                                 .mode = "transcode",
                                 .attrs = {{"file", int64_t{7}}, {"session", "abc"}}});
    EXPECT_EQ(rec.total_ms, std::chrono::duration_cast<std::chrono::milliseconds>(c.total).count());
    ASSERT_EQ(records->records.size(), 1u);
    const auto& r = records->records[0];
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.level, c.level);
    std::vector<std::string> keys;
    for (const auto& a : r.attrs) keys.push_back(a.key);
    // The order matters here: the standard attributes come first, then the caller's own, and the
    // step group last.
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "mode", "failed", "total_ms", "file",
                                              "session", "steps_ms"}));
    const auto* steps = find(r.attrs, "steps_ms");
    ASSERT_NE(steps, nullptr);
    // Throws if the attribute holds another type, which also fails the test.
    const auto& group = std::get<log::Group>(steps->value);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(group[0].key, "first_segment");
  }
}

// A working logger is passed, so it is the null timing alone that suppresses the line. The record
// still comes back with the caller's kind and no steps.
TEST(StartTiming, MissingTimingLogsNothing) {
  testing::FakeClock clock;
  auto records = std::make_shared<Records>();
  log::Logger logger(records);
  StartRecord rec = log_start(nullptr, &logger, clock, {.threshold = 3s, .kind = "live"});
  EXPECT_TRUE(rec.steps.empty());
  EXPECT_EQ(rec.kind, "live");
  EXPECT_TRUE(records->records.empty());
}

// Totals 0 to 32 are added, one more than fits, so the record with total 0 is dropped and the rest
// keep their order.
TEST(StartLog, KeepsTheNewest32) {
  StartLog log;
  for (int i = 0; i < 33; ++i) log.add({.kind = "file", .total_ms = i});
  auto recs = log.records();
  ASSERT_EQ(recs.size(), 32u);
  EXPECT_EQ(recs.front().total_ms, 1);
  EXPECT_EQ(recs.back().total_ms, 32);
}

// The mode is left empty on purpose: its key must then be missing from the text. The step's exact
// text also shows that its full duration is not written out.
TEST(StartRecord, JsonKeys) {
  StartRecord rec{.kind = "file", .total_ms = 12, .steps = {{.name = "ffmpeg", .ms = 12}}};
  std::string text = json::encode(rec);
  EXPECT_NE(text.find("\"totalMs\":12"), std::string::npos) << text;
  EXPECT_NE(text.find("{\"name\":\"ffmpeg\",\"ms\":12}"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"mode\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vc::playback

/*
 * Tests the wording and the timing of the fetch limits on a fake clock, so minutes pass without
 * waiting. Each answer is flattened to one string holding both the message and the retry-after
 * seconds, which lets one comparison catch the two drifting apart. The limit tests run as a
 * sequence: each step depends on the tokens or notes left by the steps before it.
 */
#include "lists/fetch_limits.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::lists {
namespace {

using namespace std::chrono_literals;

// The refusal's words and retry-after seconds, or "ok".
std::string answer(const Status& st) {
  if (st) return "ok";
  if (!st.error().is(ErrorKind::Throttled)) return "not throttled: " + st.error().message();
  const auto retry = st.error().retry_after();
  // A count of -1 shows a throttled error that carries no wait at all.
  return fmt::format("throttled {} ({}s)", st.error().message(),
                     retry ? std::chrono::duration_cast<std::chrono::seconds>(*retry).count() : -1);
}

TEST(FetchLimits, WaitsAreRoundedUpToWholeSecondsAndWrittenWithUnits) {
  struct Case {
    Duration wait;
    const char* want;
  };
  // The first two rows pin the rounding: 59.2s must carry over into a minute, and a tenth of a
  // second must not become zero. 252s is 4 minutes and 12 seconds, and zero units after the
  // leading one are still written.
  const Case cases[] = {
      {std::chrono::milliseconds(59200), "throttled w; try again in 1m0s (60s)"},
      {std::chrono::milliseconds(100), "throttled w; try again in 1s (1s)"},
      {45s, "throttled w; try again in 45s (45s)"},
      {252s, "throttled w; try again in 4m12s (252s)"},
      {10min, "throttled w; try again in 10m0s (600s)"},
      {1h + 2min + 5s, "throttled w; try again in 1h2m5s (3725s)"},
      {2h, "throttled w; try again in 2h0m0s (7200s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(answer(fail(too_soon("w", c.wait))), c.want);
  }
}

TEST(FetchLimits, TwentyMdblistFetchesThenOneBackEveryFiveMinutes) {
  testing::FakeClock clock;
  FetchLimits limits({.clock = &clock});
  const Asker ana{.id = 1}, bo{.id = 2};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(answer(limits.fetch("mdblist", ana)), "ok") << i;
  // The bucket is empty and a token takes 300s, so 30s later 270s remain.
  clock.advance(30s);
  EXPECT_EQ(answer(limits.fetch("mdblist", ana)),
            "throttled too many MDBList fetches from your lists; try again in 4m30s (270s)");
  EXPECT_EQ(answer(limits.fetch("mdblist", ana)),
            "throttled too many MDBList fetches from your lists; try again in 4m30s (270s)")
      << "a refused fetch spends nothing";
  for (std::string_view kind : {"tmdb", "library", "import"})
    EXPECT_EQ(answer(limits.fetch(kind, ana)), "ok") << kind << " lists are free";
  EXPECT_EQ(answer(limits.fetch("mdblist", bo)), "ok") << "one bucket per person";
  // The same id as the person whose bucket is empty, so it is the exemption alone that lets this
  // through.
  EXPECT_EQ(answer(limits.fetch("mdblist", {.id = 1, .exempt = true})), "ok");

  // Completes the 5 minutes since the bucket was emptied, which makes exactly one token.
  clock.advance(4min + 30s);
  EXPECT_EQ(answer(limits.fetch("mdblist", ana)), "ok") << "one back after 5 minutes";
  EXPECT_NE(answer(limits.fetch("mdblist", ana)), "ok");
  // 100 minutes earn 20 tokens on an empty bucket, so twenty fetches pass and the next is refused.
  clock.advance(100min);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(answer(limits.fetch("mdblist", ana)), "ok") << i;
  EXPECT_NE(answer(limits.fetch("mdblist", ana)), "ok") << "never more than 20 kept";
}

TEST(FetchLimits, ARefreshSpacesTheListForEveryoneUntilForgotten) {
  testing::FakeClock clock;
  FetchLimits limits({.clock = &clock});
  const Asker ana{.id = 1}, bo{.id = 2}, admin{.id = 3, .exempt = true};
  EXPECT_EQ(answer(limits.refresh(7, ana)), "ok");
  // 3 of the 10 minutes have gone, which leaves the 7 minutes below, and it makes no difference
  // that another person asks.
  clock.advance(3min);
  EXPECT_EQ(answer(limits.refresh(7, bo)),
            "throttled this list was refreshed a moment ago; try again in 7m0s (420s)");
  EXPECT_EQ(answer(limits.refresh(8, bo)), "ok") << "per list";
  EXPECT_EQ(answer(limits.refresh(7, admin)), "ok") << "exempt admins are never spaced";
  limits.forget(7);
  EXPECT_EQ(answer(limits.refresh(7, bo)), "ok") << "forgotten, free at once";
  // Counted from the refresh just above, and exactly at the limit, which already counts as free.
  clock.advance(10min);
  EXPECT_EQ(answer(limits.refresh(7, ana)), "ok") << "10 minutes later";
}

}  // namespace
}  // namespace vc::lists

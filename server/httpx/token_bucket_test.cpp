/*
 * Runs TokenBucket on a fake clock, so refill and delay come from set times rather than real ones.
 * The bucket is built with a rate in tokens per second and then a burst. A wait that has to pause
 * leaves its delay in clock.sleeps(), while try_take hands the delay back and leaves that list
 * alone, so the tests read the list to tell a pause from an immediate answer.
 */
#include "httpx/token_bucket.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::httpx {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenBucket, BurstThenRate) {
  testing::FakeClock clock;
  TokenBucket lim(20.0, 10, clock);
  Context ctx;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(lim.wait(ctx));
  EXPECT_TRUE(clock.sleeps().empty());
  ASSERT_TRUE(lim.wait(ctx));
  ASSERT_EQ(clock.sleeps().size(), 1u);
  // Ten takes emptied the bucket, and one token at 20 per second takes 1/20 = 0.05 s.
  EXPECT_NEAR(std::chrono::duration<double>(clock.sleeps()[0]).count(), 0.05, 1e-6);
  clock.advance(seconds(10));  // refills to the burst, not beyond
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(lim.wait(ctx));
  EXPECT_EQ(clock.sleeps().size(), 1u);
  // Ten seconds at 20 per second could yield 200 tokens; that the eleventh take sleeps shows the
  // cap of 10.
  ASSERT_TRUE(lim.wait(ctx));
  EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(TokenBucket, DeadlineTooNearOrEnded) {
  testing::FakeClock clock;
  TokenBucket lim(1.0, 1, clock);
  ASSERT_TRUE(lim.wait(Context()));
  // The next token is a full second away, far past this 100 ms deadline.
  CancelSource near(Context::background(), milliseconds(100));
  auto r = lim.wait(near.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(clock.sleeps().empty());  // failed at once, without waiting
  CancelSource ended(Context::background());
  ended.cancel();
  auto c = lim.wait(ended.context());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kCanceled));
  // The failed waits gave their tokens back: one second refills one token.
  clock.advance(seconds(1));
  ASSERT_TRUE(lim.wait(Context()));
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(TokenBucket, TryTakeRefusesWithTheWaitAndSpendsNothing) {
  testing::FakeClock clock;
  TokenBucket lim(0.5, 2, clock);
  EXPECT_TRUE(lim.full());
  EXPECT_EQ(lim.try_take(), Duration::zero());
  EXPECT_FALSE(lim.full());
  EXPECT_EQ(lim.try_take(), Duration::zero());
  clock.advance(milliseconds(500));
  // Half a second at 0.5 per second gives 0.25 token; the missing 0.75 takes 1.5 s.
  EXPECT_EQ(std::chrono::round<milliseconds>(lim.try_take()), milliseconds(1500));
  EXPECT_EQ(std::chrono::round<milliseconds>(lim.try_take()), milliseconds(1500))
      << "a refusal spends nothing";
  clock.advance(milliseconds(1500));
  EXPECT_EQ(lim.try_take(), Duration::zero());
  EXPECT_TRUE(clock.sleeps().empty()) << "never waits";
  clock.advance(seconds(60));
  EXPECT_TRUE(lim.full()) << "refilled to the burst, not beyond";
  EXPECT_EQ(lim.try_take(), Duration::zero());
  EXPECT_EQ(lim.try_take(), Duration::zero());
  EXPECT_NE(lim.try_take(), Duration::zero());
}

}  // namespace
}  // namespace vc::httpx

#include "auth/limiter.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/testing.h"

namespace vc::auth {
namespace {

using namespace std::chrono_literals;

constexpr Policy kDoubling{.free = 5, .base = 30s, .max = 15min};
constexpr Policy kWindow{.free = 50, .window = 1h};

TEST(Limiter, LockOutsDoubleFromThirtySecondsAndStopAtFifteenMinutes) {
  vc::testing::FakeClock clock;
  Limiter l(kDoubling, clock);
  for (int i = 0; i < 5; ++i) l.fail("ann|1.2.3.4");
  EXPECT_EQ(l.wait("ann|1.2.3.4"), Duration::zero());
  // 6th … 12th failure: 30 s, 1, 2, 4, 8 min, then 15 (never 16).
  const Duration ladder[] = {30s, 1min, 2min, 4min, 8min, 15min, 15min, 15min};
  for (Duration want : ladder) {
    SCOPED_TRACE(
        fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(want).count()));
    l.fail("ann|1.2.3.4");
    EXPECT_EQ(l.wait("ann|1.2.3.4"), Duration(want));
    // Keys are trimmed and lower-cased wherever they come from.
    EXPECT_EQ(l.wait("  ANN|1.2.3.4 "), Duration(want));
    clock.advance(1s);
  }
  EXPECT_EQ(l.wait("bob|1.2.3.4"), Duration::zero());
  l.succeed("ann|1.2.3.4");
  EXPECT_EQ(l.wait("ann|1.2.3.4"), Duration::zero());
  EXPECT_EQ(l.size(), 0u);
}

TEST(Limiter, StaleCountsStartAgain) {
  vc::testing::FakeClock clock;
  {
    SCOPED_TRACE("doubling: a last failure over an hour old");
    Limiter l(kDoubling, clock);
    for (int i = 0; i < 5; ++i) l.fail("k");
    clock.advance(1h);
    l.fail("k");  // exactly an hour: still fresh, the sixth
    EXPECT_EQ(l.wait("k"), Duration(30s));
    clock.advance(1h + 1s);
    l.fail("k");  // stale: the first of a new run
    EXPECT_EQ(l.wait("k"), Duration::zero());
  }
  {
    SCOPED_TRACE("window: an hour from the first failure");
    Limiter l(kWindow, clock);
    l.fail("ann");
    clock.advance(30min);
    for (int i = 0; i < 49; ++i) l.fail("ann");
    EXPECT_EQ(l.wait("ann"), Duration::zero());
    l.fail("ann");  // the 51st: locked until the hour that began with the first ends
    EXPECT_EQ(l.wait("ann"), Duration(30min));
    clock.advance(30min);
    EXPECT_EQ(l.wait("ann"), Duration::zero());
    l.fail("ann");  // a new window
    EXPECT_EQ(l.wait("ann"), Duration::zero());
  }
}

TEST(Limiter, ClientAndSharedKeysCountApart) {
  vc::testing::FakeClock clock;
  ClientLimit c({.free = 20, .base = 30s, .max = 15min}, clock);
  // 21 clients behind one relay, 5 failures each: 105 on the shared key.
  for (int client = 0; client < 21; ++client) {
    std::string own = fmt::format("10.0.0.{} via 192.168.1.1", client);
    for (int i = 0; i < 5; ++i) {
      bool last = client == 20 && i == 4;
      EXPECT_EQ(c.wait(own, "via 192.168.1.1"), Duration::zero()) << client << " " << i;
      c.fail(own, "via 192.168.1.1");
      if (last) {
        EXPECT_EQ(c.wait(own, "via 192.168.1.1"), Duration(30s));
      }
    }
  }
  EXPECT_EQ(c.wait("10.0.0.99 via 192.168.1.1", ""), Duration::zero());
  // A client's own key allows 20.
  for (int i = 0; i < 20; ++i) c.fail("8.8.8.8", "");
  EXPECT_EQ(c.wait("8.8.8.8", ""), Duration::zero());
  c.fail("8.8.8.8", "");
  EXPECT_EQ(c.wait("8.8.8.8", ""), Duration(30s));
}

TEST(Limiter, KeepsAtMostTenThousandKeysDroppingTheOldest) {
  vc::testing::FakeClock clock;
  Limiter l({.free = 0, .base = 30s, .max = 15min}, clock);
  // Two keys fail at the same instant: the earlier of them goes first.
  l.fail("first");
  l.fail("second");
  clock.advance(1s);
  for (size_t i = 2; i < Limiter::kMaxKeys; ++i) l.fail(fmt::format("k{}", i));
  ASSERT_EQ(l.size(), Limiter::kMaxKeys);
  l.fail("newcomer");
  EXPECT_EQ(l.size(), Limiter::kMaxKeys);
  EXPECT_EQ(l.wait("first"), Duration::zero());
  EXPECT_GT(l.wait("second"), Duration::zero());
  EXPECT_GT(l.wait("newcomer"), Duration::zero());

  // Once stale, all go at the next new key.
  clock.advance(2h);
  l.fail("late");
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace
}  // namespace vc::auth

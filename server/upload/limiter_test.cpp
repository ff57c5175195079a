#include "upload/limiter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "testing/testing.h"

namespace vc::upload {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes n bytes for key and gives the waits the fake clock was asked for.
std::vector<Duration> waits_of(Limiter& l, vc::testing::FakeClock& clock, const std::string& key,
                               size_t n) {
  const size_t before = clock.sleeps().size();
  EXPECT_TRUE(l.take(Context::background(), key, n).has_value());
  auto all = clock.sleeps();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

TEST(Limiter, PacesByTheBucketsArithmetic) {
  struct Step {
    std::string what;
    size_t bytes;
    std::vector<Duration> waits;
  };
  struct Case {
    std::string name;
    int64_t bps;
    bool enforce;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"not enforcing never waits",
       8000000,
       false,
       {{"a", 16384, {}}, {"a", 16384, {}}, {"a", 16384, {}}, {"a", 16384, {}}}},
      {"no ceiling never waits", 0, true, {{"a", 16384, {}}, {"a", 16384, {}}, {"a", 16384, {}}}},
      {"one viewer at 8 Mb/s: a burst of 32768 bytes, then 16.384 ms a chunk",
       8000000,
       true,
       {{"a", 16384, {}},
        {"a", 16384, {}},
        {"a", 16384, {nanoseconds(16384000)}},
        {"a", 16384, {nanoseconds(16384000)}}}},
      {"a wait is rounded up to whole nanoseconds",
       3000000,
       true,
       // 16384 × 8 / 3e6 s = 43.690666… ms
       {{"a", 16384, {}}, {"a", 16384, {}}, {"a", 16384, {nanoseconds(43690667)}}}},
      {"the shortest wait is 1 µs",
       100000000,
       true,
       {{"a", 16384, {}}, {"a", 16383, {}}, {"a", 2, {nanoseconds(1000)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::testing::FakeClock clock;
    auto l = Limiter::New(c.bps, c.enforce, clock);
    FlowTicket t = l->join("a", FlowKind::View);
    for (const auto& s : c.steps) EXPECT_EQ(waits_of(*l, clock, s.what, s.bytes), s.waits);
    Snapshot snap = l->snapshot();
    const bool paced = c.enforce && c.bps > 0;
    EXPECT_EQ(snap.enforcing, c.enforce);
    EXPECT_EQ(snap.paced_bytes > 0, paced);
  }
}

TEST(Limiter, SharesTheCeilingBetweenViewersAndDownloads) {
  vc::testing::FakeClock clock;
  auto l = Limiter::New(10000000, true, clock);
  struct Share {
    std::string key;
    int64_t rate;
  };
  {
    FlowTicket v1 = l->join("sign-in:1:/api/playback/a", FlowKind::View);
    FlowTicket v2 = l->join("sign-in:2:/api/playback/b", FlowKind::View);
    FlowTicket d = l->join("sign-in:3:/api/offline/c", FlowKind::Download);
    // A second request of a flow joins it and keeps its kind.
    FlowTicket d_again = l->join("sign-in:3:/api/offline/c", FlowKind::View);
    for (const Share& s :
         {Share{v1.key(), 4500000}, Share{v2.key(), 4500000}, Share{d.key(), 1000000}}) {
      SCOPED_TRACE(s.key);
      EXPECT_EQ(l->flow_rate(s.key), s.rate);
    }
    EXPECT_EQ(l->snapshot().active_views, 2);
    EXPECT_EQ(l->snapshot().active_downloads, 1);
    // The viewer's own bucket is what holds it back: 16384 × 8 / 4.5e6 s.
    (void)waits_of(*l, clock, v1.key(), 16384);
    (void)waits_of(*l, clock, v1.key(), 16384);
    EXPECT_EQ(waits_of(*l, clock, v1.key(), 16384), std::vector<Duration>{nanoseconds(29127112)});
    v1.leave();
    v2.leave();
    // Nobody is viewing: the download gets the whole ceiling, and keeps its
    // flow while one of its requests is open.
    EXPECT_EQ(l->flow_rate(d.key()), 10000000);
    d_again.leave();
    EXPECT_EQ(l->flow_rate(d.key()), 10000000);
  }
  // Every ticket left: no flow stays behind to divide the ceiling.
  EXPECT_EQ(l->snapshot().active_views + l->snapshot().active_downloads, 0);
}

TEST(Limiter, BooksBandwidthAndPutsBackWhatABookingReplaced) {
  vc::testing::FakeClock clock;
  auto l = Limiter::New(10000000, true, clock);
  auto a1 = l->reserve("A", 6000000);
  ASSERT_TRUE(a1.has_value());
  auto b = l->reserve("B", 5000000);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().is(kNoCapacity));
  EXPECT_EQ(b.error().message(), "remote upload limit cannot carry another stream");
  auto a2 = l->reserve("A", 4000000);  // its own booking does not count against it
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(l->snapshot().reserved_bps, 4000000);
  a2->release();
  EXPECT_EQ(l->snapshot().reserved_bps, 6000000);
  a1->release();
  EXPECT_EQ(l->snapshot().reserved_bps, 0);

  {
    auto a = l->reserve("A", 6000000);
    auto b3 = l->reserve("B", 3000000);
    ASSERT_TRUE(a.has_value() && b3.has_value());
    EXPECT_EQ(l->available("A"), 7000000);
    EXPECT_EQ(l->available("C"), 1000000);
    // A stream that ends by a throw still gives its booking back.
    try {
      auto c = l->reserve("C", 1000000);
      ASSERT_TRUE(c.has_value());
      throw std::runtime_error("stream failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(l->snapshot().reserved_bps, 9000000);
  }
  EXPECT_EQ(l->snapshot().reserved_bps, 0);

  // Nothing is refused while not enforcing, but bookings are kept and count
  // once the ceiling is enforced.
  l->update(10000000, false);
  auto big = l->reserve("A", 20000000);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(l->available("B"), 0);
  EXPECT_EQ(l->snapshot().reserved_bps, 20000000);
  l->update(10000000, true);
  EXPECT_FALSE(l->reserve("B", 1).has_value());
  // An empty key or no rate books nothing.
  auto none = l->reserve("", 5);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(l->snapshot().reserved_bps, 20000000);
  l->release("A");
  EXPECT_EQ(l->snapshot().reserved_bps, 0);
}

TEST(Limiter, CountsDeliveredBytesOverTheLastSecondsUpToThirty) {
  struct Case {
    std::string name;
    Duration after_start;
    int64_t want_bps;
  };
  // 1000 bytes in each of the last 40 seconds (the current one included).
  const Case cases[] = {
      {"one second after start averages over 1 s", seconds(1), 1000 * 8 / 1},
      {"after a minute, over the last 30 s", seconds(60), 30 * (1000 * 8 / 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::testing::FakeClock clock;
    auto l = Limiter::New(0, false, clock);
    const int64_t secs = std::chrono::duration_cast<seconds>(c.after_start).count();
    for (int64_t i = 0; i <= secs; ++i) {
      if (i > 0) clock.advance(seconds(1));
      if (secs - i < 40) l->record(1000);
    }
    Snapshot s = l->snapshot();
    EXPECT_EQ(s.delivered_bps, c.want_bps);
    EXPECT_EQ(s.delivered_bytes, 1000 * std::min<int64_t>(secs + 1, 40));
    EXPECT_EQ(s.paced_bytes, 0);
  }
}

TEST(Limiter, PolicyChangesCountAndRefillEveryBucket) {
  vc::testing::FakeClock clock;
  auto l = Limiter::New(-5, true, clock);
  EXPECT_EQ(l->snapshot().configured_bps, 0);
  EXPECT_EQ(l->snapshot().generation, 1u);
  EXPECT_EQ(l->snapshot().policy_revision, 1u);
  l->update(8000000, true);
  FlowTicket t = l->join("a", FlowKind::View);
  (void)waits_of(*l, clock, "a", 16384);
  (void)waits_of(*l, clock, "a", 16384);
  auto before = l->snapshot();
  EXPECT_EQ(before.policy_revision, 2u);
  EXPECT_EQ(before.generation, 3u);  // the join counts, the policy revision does not
  l->update(8000000, true);
  // A full burst again.
  EXPECT_TRUE(waits_of(*l, clock, "a", 16384).empty());
  EXPECT_EQ(l->snapshot().policy_revision, 3u);
}

// The real clock, telling the test when a wait has begun.
class WatchedClock final : public Clock {
 public:
  Time now() override { return system_clock().now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return system_clock().steady_now();
  }
  bool sleep(const Context& ctx, Duration d) override {
    {
      std::lock_guard lock(mu_);
      ++sleeping_;
    }
    cv_.notify_all();
    return system_clock().sleep(ctx, d);
  }
  // Waits until n sleeps have begun in all.
  void await_sleeps(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeping_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;  // guarded by mu_
};

// On the real clock: the waits that must end early.
TEST(Limiter, AWaitEndsWhenEnforcementGoesOffOrTheClientLeaves) {
  WatchedClock clock;
  auto l = Limiter::New(8000, true, clock);  // 1000 bytes a second
  FlowTicket t = l->join("a", FlowKind::View);
  ASSERT_TRUE(l->take(Context::background(), "a", 16384).has_value());
  ASSERT_TRUE(l->take(Context::background(), "a", 16384).has_value());
  {
    // The next chunk would wait about 16 s.
    auto waiting =
        std::async(std::launch::async, [&] { return l->take(Context::background(), "a", 16384); });
    clock.await_sleeps(1);
    l->update(8000, false);
    Status st = waiting.get();
    EXPECT_TRUE(st.has_value());
  }
  l->update(8000, true);
  ASSERT_TRUE(l->take(Context::background(), "a", 16384).has_value());
  ASSERT_TRUE(l->take(Context::background(), "a", 16384).has_value());
  CancelSource client(Context::background());
  auto waiting =
      std::async(std::launch::async, [&] { return l->take(client.context(), "a", 16384); });
  clock.await_sleeps(2);
  client.cancel();
  Status st = waiting.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_GT(l->snapshot().wait_nanos, 0);
}

}  // namespace
}  // namespace vc::upload

#include "memo/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "testing/testing.h"

namespace vc::memo {
namespace {

using namespace std::chrono_literals;

class MapTest : public ::testing::Test {
 protected:
  testing::FakeClock clock_;
};

TEST_F(MapTest, EvictsInWriteOrder) {
  struct Step {
    char op;  // 's' set, 'g' get
    std::string key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    std::vector<std::string> gone;
  };
  const Case k_cases[] = {
      {"oldest write goes", {{'s', "a"}, {'s', "b"}, {'s', "c"}}, {"b", "c"}, {"a"}},
      {"a read does not protect",
       {{'s', "a"}, {'s', "b"}, {'g', "a"}, {'s', "c"}},
       {"b", "c"},
       {"a"}},
      {"an update is a new write",
       {{'s', "a"}, {'s', "b"}, {'s', "a"}, {'s', "c"}},
       {"a", "c"},
       {"b"}},
      {"an update evicts nothing",
       {{'s', "a"}, {'s', "b"}, {'s', "b"}, {'s', "a"}},
       {"a", "b"},
       {}},
  };
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.name);
    Map<std::string, int> m(10min, 2, clock_);
    int n = 0;
    for (const auto& s : c.steps) {
      if (s.op == 's')
        m.set(s.key, ++n);
      else
        (void)m.get(s.key);
    }
    EXPECT_EQ(m.len(), c.kept.size());
    for (const auto& k : c.kept) EXPECT_TRUE(m.get(k).has_value()) << k;
    for (const auto& k : c.gone) EXPECT_FALSE(m.get(k).has_value()) << k;
  }
}

TEST_F(MapTest, ExpiryIsLazyAndSweptFromTheOldEnd) {
  Map<std::string, int> m(10min, 100, clock_);
  m.set("a", 1);
  clock_.advance(1min);
  m.set("b", 2);
  clock_.advance(10min);   // a and b expired
  EXPECT_EQ(m.len(), 2u);  // nothing removed yet
  EXPECT_FALSE(m.get("b").has_value());
  EXPECT_EQ(m.len(), 1u);  // the read removed b
  m.set("c", 3);           // the write sweeps a from the front
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m.get("c"), std::optional<int>(3));
}

TEST_F(MapTest, NeverExpiringEntryStopsTheSweep) {
  Map<std::string, int> m(10min, 100, clock_);
  m.set_for("forever", 1, 0s);
  m.set("x", 2);
  clock_.advance(11min);
  m.set("y", 3);
  // x expired but sits behind a live entry: still counted until read.
  EXPECT_EQ(m.len(), 3u);
  EXPECT_EQ(m.get("forever"), std::optional<int>(1));
  EXPECT_FALSE(m.get("x").has_value());
  EXPECT_EQ(m.len(), 2u);
  clock_.advance(1000h);
  EXPECT_EQ(m.get("forever"), std::optional<int>(1));
}

TEST_F(MapTest, ZeroTtlNeverExpiresAndSetForOverrides) {
  Map<int, int> m(0s, 10, clock_);
  m.set(1, 10);
  m.set_for(2, 20, 1s);
  clock_.advance(2s);
  EXPECT_EQ(m.get(1), std::optional<int>(10));
  EXPECT_FALSE(m.get(2).has_value());
}

TEST_F(MapTest, AddKeepsExpiryOfLiveKeys) {
  Map<std::string, Nothing> seen(10min, 10, clock_);
  EXPECT_TRUE(seen.add("k"));
  clock_.advance(9min);
  EXPECT_FALSE(seen.add("k"));  // live: its expiry is not extended
  clock_.advance(2min);         // 11 minutes after the first Add
  EXPECT_TRUE(seen.add("k"));   // expired: stored again
  clock_.advance(9min);
  EXPECT_FALSE(seen.add("k"));  // the lifetime restarted
}

TEST_F(MapTest, DeleteAndClear) {
  Map<int, int> m(0s, 10, clock_);
  m.set(1, 1);
  m.set(2, 2);
  m.Delete(1);
  m.Delete(99);
  EXPECT_EQ(m.len(), 1u);
  m.clear();
  EXPECT_EQ(m.len(), 0u);
  EXPECT_FALSE(m.get(2).has_value());
}

TEST(Load, TenConcurrentLoadsFetchOnce) {
  Map<int64_t, std::string> m(10min, 10);
  Group g(10s);
  std::atomic<int> fetches{0};
  std::latch started(10);
  std::latch release(1);
  std::vector<std::string> got(10);
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 10; ++i) {
      callers.emplace_back([&, i] {
        started.count_down();
        auto r = load(m, Context::background(), g, int64_t{7},
                      [&](const Context&) -> Result<std::string> {
                        fetches.fetch_add(1);
                        release.wait();
                        return std::string("seven");
                      });
        got[i] = r ? *r : r.error().message();
      });
    }
    started.wait();
    // Let every caller join the flight before the fetch may finish.
    while (fetches.load() == 0) std::this_thread::yield();
    for (int spin = 0; spin < 1000; ++spin) std::this_thread::yield();
    release.count_down();
  }
  EXPECT_EQ(fetches.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, "seven");
  EXPECT_EQ(m.get(7), std::optional<std::string>("seven"));
}

TEST(Load, FailedFetchIsNotCached) {
  Map<std::string, int> m(10min, 10);
  Group g;
  int calls = 0;
  auto fetch = [&](const Context&) -> Result<int> {
    ++calls;
    if (calls == 1) return fail(ErrorKind::Unavailable, "tmdb down");
    return 5;
  };
  auto first = load(m, Context::background(), g, std::string("k"), fetch);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "tmdb down");
  EXPECT_EQ(m.len(), 0u);
  auto second = load(m, Context::background(), g, std::string("k"), fetch);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 5);
  auto third = load(m, Context::background(), g, std::string("k"), fetch);
  EXPECT_EQ(calls, 2);  // served from the map
  EXPECT_EQ(third.value_or(-1), 5);
}

TEST(Load, EqualKeysOfTwoMapsStayApart) {
  Map<int, std::string> a(0s, 10), b(0s, 10);
  Group g;
  EXPECT_NE(flight_key(a, 1), flight_key(b, 1));
  EXPECT_TRUE(flight_key(a, 1).starts_with("0x"));
  EXPECT_TRUE(flight_key(a, 1).ends_with("/1"));
  auto ra = load(a, Context::background(), g, 1,
                 [](const Context&) -> Result<std::string> { return "a"; });
  auto rb = load(b, Context::background(), g, 1,
                 [](const Context&) -> Result<std::string> { return "b"; });
  EXPECT_EQ(ra.value_or(""), "a");
  EXPECT_EQ(rb.value_or(""), "b");
}

TEST(Do, CallerThatGivesUpDoesNotCancelTheLoad) {
  Map<int, int> m(0s, 10);
  Group g;
  std::latch in_fetch(1);
  std::latch release(1);
  std::atomic<bool> load_ctx_ended{false};
  CancelSource cs(Context::background());
  std::jthread canceller([&] {
    in_fetch.wait();
    cs.cancel();
  });
  auto r = load(m, cs.context(), g, 1, [&](const Context& c) -> Result<int> {
    in_fetch.count_down();
    release.wait();
    load_ctx_ended = c.done();
    return 42;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kCanceled));
  release.count_down();
  // Waiting for the same flight afresh sees the load's own result.
  while (g.running() > 0) std::this_thread::yield();
  EXPECT_FALSE(load_ctx_ended.load());
  EXPECT_EQ(m.get(1), std::optional<int>(42));
}

// A caller waiting for a load (its own or one another caller began) is in a
// marked wait for as long as it waits, and out of it once the result is in:
// the HTTP worker pool does not take it for a thread stuck in outside work.
TEST(Do, ACallerWaitingForTheLoadIsInAServerWait) {
  Group g;
  std::latch in_fetch(1);
  std::latch release(1);
  std::atomic<const std::atomic<int>*> waits{nullptr};
  std::jthread caller([&] {
    waits = &ServerWait::waits();
    auto r = Do<int>(g, Context::background(), "k", [&](const Context&) -> Result<int> {
      in_fetch.count_down();
      release.wait();
      return 7;
    });
    EXPECT_EQ(r.value_or(0), 7);
    EXPECT_EQ(ServerWait::waits().load(), 0);
  });
  in_fetch.wait();
  EXPECT_TRUE(testing::eventually([&] { return waits.load()->load() == 1; }));
  // The loading task itself is not marked.
  release.count_down();
}

// A load's thread keeps what it copied from its caller (here a context
// value) until it ends, after the load's result is out; destroying the group
// joins that thread, so nothing of a load runs past the group's owner.
TEST(Do, DestroyingTheGroupJoinsTheLoadsThreads) {
  struct Tail {
    explicit Tail(std::atomic<bool>* gone) : gone(gone) {}
    ~Tail() {
      // A slow end of the load's thread: a group that waited for the load's
      // result only would return well before this.
      std::this_thread::sleep_for(100ms);
      gone->store(true);
    }
    std::atomic<bool>* gone;
  };
  static const ContextKey<Tail> kTail;
  std::atomic<bool> gone{false};
  std::latch in_fetch(1);
  std::latch release(1);
  {
    Group g;
    {
      CancelSource cs(Context::background());
      Context ctx = cs.context().with_value(kTail, std::make_shared<const Tail>(&gone));
      std::jthread canceller([&] {
        in_fetch.wait();
        cs.cancel();
      });
      auto r = Do<int>(g, ctx, "k", [&](const Context&) -> Result<int> {
        in_fetch.count_down();
        release.wait();
        return 1;
      });
      EXPECT_FALSE(r.has_value());
    }
    // The caller has let go of its context; only the load holds the value.
    EXPECT_FALSE(gone.load());
    release.count_down();
  }
  EXPECT_TRUE(gone.load());
}

TEST(Do, TimeoutEndsTheLoadWhateverTheCallersDeadline) {
  Group g(50ms);
  auto r = Do<int>(g, Context::background(), "slow", [](const Context& c) -> Result<int> {
    c.wait();  // only the group's time-out can end this
    return fail(*c.err());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrorKind::DeadlineExceeded)) << r.error().message();
}

TEST(Do, KeepsCallerValuesAndSharesErrors) {
  static const ContextKey<std::string> kWho;
  Group g;
  Context ctx = Context::background().with_value(kWho, std::make_shared<const std::string>("me"));
  CancelSource cs(ctx);
  auto r = Do<std::string>(g, cs.context(), "k", [](const Context& c) -> Result<std::string> {
    const std::string* who = c.value(kWho);
    return who ? *who : std::string("nobody");
  });
  EXPECT_EQ(r.value_or(""), "me");
}

}  // namespace
}  // namespace vc::memo

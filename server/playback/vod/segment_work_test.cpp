/*
 * Checks the one-token gate from three sides: a second taker gets the token once the first lease
 * is given back, a blocked take ends with the error of the context that ended, and a request that
 * has already ended is refused even when the token is free. Each test builds its own gate, so no
 * state passes between them.
 */
#include "playback/vod/segment_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "playback/sessions/session.h"

namespace vc::playback {
namespace {

TEST(OneAtATime, TheSecondTakerWaitsForTheFirstToLetGo) {
  OneAtATime gate(Context{});
  auto first = gate.take(Context{});
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::promise<void> started;
  std::thread second([&] {
    started.set_value();
    auto l = gate.take(Context{});
    got = static_cast<bool>(l);
  });
  // This shows only that the thread runs, not that it has reached take; the check below holds
  // either way, because the first lease still lives.
  started.get_future().wait();
  // It cannot have the token while the first lease lives.
  EXPECT_FALSE(got.load());
  *first = OneAtATime::Lease{};
  second.join();
  EXPECT_TRUE(got.load());
  // Given back once more, it is free again.
  EXPECT_TRUE(gate.take(Context{}));
}

TEST(OneAtATime, AWaitEndsWithWhicheverContextEndsFirst) {
  struct Case {
    const char* name;
    bool end_scope;
    const Sentinel* want;
  } cases[] = {
      {"the request goes", false, &kCanceled},
      {"the session stops", true, &kErrSessionStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelSource scope(Context{});
    OneAtATime gate(scope.context());
    auto held = gate.take(Context{});
    ASSERT_TRUE(held);
    CancelSource request(Context{});
    // The cancel may land before or during the wait; take looks at both contexts in either case,
    // so the result is the same.
    auto waiting = std::async(std::launch::async, [&] { return gate.take(request.context()); });
    if (c.end_scope)
      scope.cancel();
    else
      request.cancel();
    auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*c.want)) << got.error().message();
  }
}

TEST(OneAtATime, AnEndedRequestNeverTakesAFreeToken) {
  OneAtATime gate(Context{});
  CancelSource request(Context{});
  request.cancel();
  auto got = gate.take(request.context());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kCanceled));
  // Nothing was left held by the refused take.
  EXPECT_TRUE(gate.take(Context{}));
}

}  // namespace
}  // namespace vc::playback

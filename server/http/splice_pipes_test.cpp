#include "http/splice_pipes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace vc::http {
namespace {

TEST(SplicePipes, AtMostTheLimitLiveAndOnlyEmptyPipesComeBack) {
  SplicePipes pool;
  std::vector<SplicePipe> taken;
  for (int i = 0; i < SplicePipes::kMaxLive; ++i) {
    auto p = pool.take();
    ASSERT_TRUE(p.has_value()) << i;
    EXPECT_GE(::fcntl(p->write.get(), F_GETPIPE_SZ), SplicePipes::kMinBytes);
    taken.push_back(std::move(*p));
  }
  EXPECT_FALSE(pool.take().has_value());  // the caller sends without one

  // An empty pipe is handed out again, the same one.
  const int reused = taken.back().read.get();
  pool.give_back(std::move(taken.back()));
  taken.pop_back();
  auto again = pool.take();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->read.get(), reused);

  // One still holding bytes is closed instead, and frees its place.
  ASSERT_EQ(::write(again->write.get(), "left", 4), 4);
  again->held = 4;
  pool.give_back(std::move(*again));
  EXPECT_EQ(::fcntl(reused, F_GETFD), -1);  // closed
  auto fresh = pool.take();
  ASSERT_TRUE(fresh.has_value());
  char c;
  EXPECT_EQ(::read(fresh->read.get(), &c, 1), -1);  // empty (and non-blocking)
  EXPECT_EQ(fresh->held, 0u);
}

}  // namespace
}  // namespace vc::http

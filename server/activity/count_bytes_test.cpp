#include "activity/count_bytes.h"

#include <gtest/gtest.h>

#include "activity/tracker.h"
#include "testing/testing.h"

namespace vc::activity {
namespace {

class CountBytesTest : public ::testing::Test {
 protected:
  int64_t bytes_sent() { return tracker_.live(0, true).plays.at(0).bytes_sent; }

  vc::testing::FakeClock clock_;
  Tracker tracker_{TrackerOptions{.clock = &clock_}};
  std::string id_ = tracker_.begin(Context::background(), PlayStart{.user_id = 1}).value();
  http::ResponseRecorder rec_;
};

TEST_F(CountBytesTest, ReportsEvery256KiBAndTheRestAtTheEnd) {
  CountingWriter w(rec_, &tracker_, id_);
  ASSERT_TRUE(w.write(std::string(100 * 1024, 'x')).has_value());
  EXPECT_EQ(bytes_sent(), 0);  // under 256 KiB: only at the end
  ASSERT_TRUE(w.write(std::string(1024 * 1024, 'x')).has_value());
  EXPECT_EQ(bytes_sent(), 1124 * 1024);
  ASSERT_TRUE(w.write("tail").has_value());
  w.finish();
  EXPECT_EQ(bytes_sent(), 1124 * 1024 + 4);
  EXPECT_EQ(rec_.body().size(), 1124u * 1024 + 4);
}

TEST_F(CountBytesTest, AStoppedPlaysTransferEndsWithinAChunk) {
  CountingWriter w(rec_, &tracker_, id_);
  ASSERT_TRUE(tracker_.terminate(Context::background(), id_, "").has_value());
  auto st = w.write(std::string(10 * 1024 * 1024, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kPlayStopped));
  EXPECT_EQ(rec_.body().size(), kCountChunk);  // the first chunk, then the refusal
  EXPECT_TRUE(w.write("more").error().is(kPlayStopped));
  EXPECT_EQ(rec_.body().size(), kCountChunk);
}

TEST_F(CountBytesTest, WithoutATrackerOrPlayItOnlyPassesWritesOn) {
  CountingWriter none(rec_, nullptr, id_);
  ASSERT_TRUE(none.write(std::string(300 * 1024, 'x')).has_value());
  none.finish();
  CountingWriter anonymous(rec_, &tracker_, "");
  ASSERT_TRUE(anonymous.write(std::string(300 * 1024, 'x')).has_value());
  anonymous.finish();
  EXPECT_EQ(bytes_sent(), 0);
  EXPECT_EQ(rec_.body().size(), 600u * 1024);
}

}  // namespace
}  // namespace vc::activity

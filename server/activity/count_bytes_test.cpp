/*
 * Sends data through a CountingWriter into a recorder and compares what came out with what was
 * counted. The fixture's tracker holds one play, whose live entry gives the count and which
 * terminate() makes refuse further bytes. One test hands in an add function instead, to see the
 * batches themselves.
 */
#include "activity/count_bytes.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "activity/tracker.h"
#include "base/io.h"
#include "testing/testing.h"

namespace vc::activity {
namespace {

class CountBytesTest : public ::testing::Test {
 protected:
  // The fixture begins a single play, so the first live one is the one counted.
  int64_t bytes_sent() { return tracker_.live(0, true).plays.at(0).bytes_sent; }

  vc::testing::FakeClock clock_;
  // Takes the clock's address, and id_ below needs the tracker, so these three stay in this order.
  Tracker tracker_{TrackerOptions{.clock = &clock_}};
  std::string id_ = tracker_.begin(Context::background(), PlayStart{.user_id = 1}).value();
  http::ResponseRecorder rec_;
};

TEST_F(CountBytesTest, ReportsEvery256KiBAndTheRestAtTheEnd) {
  CountingWriter w(rec_, tracker_, id_);
  ASSERT_TRUE(w.write(std::string(100 * 1024, 'x')).has_value());
  EXPECT_EQ(bytes_sent(), 0);  // under 256 KiB: only at the end
  ASSERT_TRUE(w.write(std::string(1024 * 1024, 'x')).has_value());
  // The 100 KiB held back go out with the 1024 KiB of this write as one batch.
  EXPECT_EQ(bytes_sent(), 1124 * 1024);
  ASSERT_TRUE(w.write("tail").has_value());
  w.finish();
  EXPECT_EQ(bytes_sent(), 1124 * 1024 + 4);
  EXPECT_EQ(rec_.body().size(), 1124u * 1024 + 4);
}

TEST_F(CountBytesTest, AStoppedPlaysTransferEndsWithinAChunk) {
  CountingWriter w(rec_, tracker_, id_);
  ASSERT_TRUE(tracker_.terminate(Context::background(), id_, "").has_value());
  // The writer learns of the stop only from its first report, so one chunk of 4 MiB passes before
  // the refusal.
  auto st = w.write(std::string(10 * 1024 * 1024, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(kPlayStopped));
  EXPECT_EQ(rec_.body().size(), kCountChunk);  // the first chunk, then the refusal
  EXPECT_TRUE(w.write("more").error().is(kPlayStopped));
  EXPECT_EQ(rec_.body().size(), kCountChunk);
}

TEST_F(CountBytesTest, WithoutATrackerOrPlayItOnlyPassesWritesOn) {
  // Once with a tracker that counts nothing and once with no play id; both write 300 KiB to the
  // same recorder.
  CountingWriter none(rec_, off(), id_);
  ASSERT_TRUE(none.write(std::string(300 * 1024, 'x')).has_value());
  none.finish();
  CountingWriter anonymous(rec_, tracker_, "");
  ASSERT_TRUE(anonymous.write(std::string(300 * 1024, 'x')).has_value());
  anonymous.finish();
  EXPECT_EQ(bytes_sent(), 0);
  EXPECT_EQ(rec_.body().size(), 600u * 1024);
}

// The batches handed to an add function of the caller's own: one per
// 256 KiB gathered and the rest at the end; a false answer stops the writes.
TEST(CountingWriterAdd, HandsEachBatchToTheFunction) {
  http::ResponseRecorder rec;
  std::vector<int64_t> batches;
  CountingWriter w(rec, [&](int64_t n) {
    batches.push_back(n);
    return true;
  });
  ASSERT_TRUE(w.write(std::string(300 * 1024, 'x')).has_value());
  ASSERT_TRUE(w.write(std::string(4000, 'x')).has_value());
  w.finish();
  // The 300 KiB are handed over whole, not cut at 256 KiB, and gathering starts again from zero.
  EXPECT_EQ(batches, (std::vector<int64_t>{300 * 1024, 4000}));

  http::ResponseRecorder cut;
  CountingWriter refused(cut, [](int64_t) { return false; });
  // Exactly kCountEvery is enough to trigger a report. These bytes have gone out before the
  // refusal, so only the next write fails.
  ASSERT_TRUE(refused.write(std::string(kCountEvery, 'x')).has_value());
  EXPECT_TRUE(refused.write("more").error().is(kPlayStopped));
}

// A file range passes on whole without a play, and in counted parts of at
// most 4 MiB with one, so a stop is still noticed between parts.
TEST_F(CountBytesTest, AFileRangeIsForwardedInCountedParts) {
  vc::testing::TempDir dir;
  const std::string path = dir.file("movie");
  // Five bytes over 10 MiB, so the last part is 2 MiB + 5 and an uneven end is covered.
  const std::string body(10 * 1024 * 1024 + 5, 'm');
  ASSERT_TRUE(io::write_file_atomic(path, body).has_value());
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const uint64_t chunk = kCountChunk;
  {
    http::ResponseRecorder rec;
    CountingWriter none(rec, off(), id_);
    ASSERT_TRUE(none.send_file(fd.get(), 3, body.size() - 3).has_value());
    EXPECT_EQ(rec.files_sent(), (std::vector<http::FileRange>{{3, body.size() - 3}}));
  }
  {
    http::ResponseRecorder rec;
    CountingWriter w(rec, tracker_, id_);
    ASSERT_TRUE(w.send_file(fd.get(), 0, body.size()).has_value());
    w.finish();
    EXPECT_EQ(rec.files_sent(),
              (std::vector<http::FileRange>{
                  {0, chunk}, {chunk, chunk}, {2 * chunk, body.size() - 2 * chunk}}));
    EXPECT_EQ(rec.body(), body);
    EXPECT_EQ(bytes_sent(), static_cast<int64_t>(body.size()));
  }
  {
    http::ResponseRecorder rec;
    CountingWriter w(rec, tracker_, id_);
    // Stopping the shared play has to come last, as the block above needs it live.
    ASSERT_TRUE(tracker_.terminate(Context::background(), id_, "").has_value());
    auto st = w.send_file(fd.get(), 0, body.size());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(kPlayStopped));
    EXPECT_EQ(rec.files_sent().size(), 1u);  // the first part, then the refusal
  }
}

}  // namespace
}  // namespace vc::activity

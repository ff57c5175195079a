/*
 * Checks the tuner and channel statements against a migrated database, so table defaults,
 * uniqueness, checks and foreign keys take part. The first test covers tuner rows and the second a
 * lineup refresh in a transaction. Both build their rows through the fixture's two helpers, which
 * fill in the values a test does not care about.
 */
#include "db/live_tv_queries.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"

namespace vc::db {
namespace {

class LiveTvQueriesTest : public testing::MigratedDb {
 protected:
  LiveTvSource source(std::string_view id, std::string_view device, std::string_view name) {
    auto s = q_->create_live_source(ctx_, {.id = std::string(id),
                                           .device_id = std::string(device),
                                           .name = std::string(name),
                                           .address = "http://192.168.1.20",
                                           .model = "HDHR5-4US",
                                           .firmware = "1",
                                           .tuner_count = 2});
    // The message is streamed only when the check fails, so error() is not asked of a good result.
    EXPECT_TRUE(s.has_value()) << s.error().message();
    // An EXPECT does not stop the test, so a failed insert yields an empty row here instead of
    // dereferencing an error.
    return s.value_or(LiveTvSource{});
  }
  // One key fills several fields: "5.1" gives the number "5.1", the name "Ch 5.1" and the path
  // "/auto/v5.1". The Status is returned unchecked, so a test can also expect a failure.
  Status upsert(std::string_view id, std::string_view source, std::string_view key, int64_t major,
                int64_t minor, std::string_view seen) {
    return q_->upsert_live_channel(ctx_, {.id = std::string(id),
                                          .source_id = std::string(source),
                                          .provider_key = std::string(key),
                                          .number = std::string(key),
                                          .name = "Ch " + std::string(key),
                                          .stream_path = "/auto/v" + std::string(key),
                                          .major = major,
                                          .minor = minor,
                                          .last_seen_at = std::string(seen)});
  }
};

TEST_F(LiveTvQueriesTest, SourcesKeepTheirDefaultsAndOrder) {
  const LiveTvSource s = source("b", "1234ABCD", "Den");
  EXPECT_EQ(s.kind, "hdhomerun");
  EXPECT_EQ(s.enabled, 1);
  EXPECT_EQ(s.refreshed_at, "");
  EXPECT_EQ(s.last_error, "");
  // Shares the name "Den" with b, which was stored first: a before b in the result shows that id
  // breaks the tie, not insertion order.
  source("a", "5678ABCD", "Den");
  source("c", "9999ABCD", "Attic");
  std::vector<std::string> ids;
  // Held in a local because a loop straight over the dereferenced temporary could outlive the
  // vector.
  const auto listed = *q_->list_live_sources(ctx_);
  for (const auto& r : listed) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // The same device twice breaks the uniqueness rule; a tuner count outside
  // 1..32 the table's check.
  EXPECT_FALSE(
      q_->create_live_source(ctx_, {.id = "d", .device_id = "1234ABCD", .tuner_count = 2}));
  // The device id is new here, so uniqueness cannot be what rejects the row; 33 is one past the
  // upper limit.
  EXPECT_FALSE(
      q_->create_live_source(ctx_, {.id = "e", .device_id = "0000ABCD", .tuner_count = 33}));
  // The failure is written first, so the refresh below has an error to clear.
  ASSERT_TRUE(q_->failed_live_source(ctx_, "the tuner did not respond", "b"));
  EXPECT_EQ(q_->get_live_source(ctx_, "b")->last_error, "the tuner did not respond");
  ASSERT_TRUE(q_->refreshed_live_source(ctx_, "HDHR5", "2", 4, "2026-01-01T00:00:00.000Z", "b"));
  auto after = *q_->get_live_source(ctx_, "b");
  EXPECT_EQ(after.last_error, "");
  EXPECT_EQ(after.tuner_count, 4);
  EXPECT_TRUE(q_->get_live_source(ctx_, "missing").error().is(kNoRows));
}

TEST_F(LiveTvQueriesTest, ARefreshKeepsIdsAndSwitches) {
  source("s", "1234ABCD", "Den");
  ASSERT_TRUE(upsert("c1", "s", "5.1", 5, 1, "t1"));
  ASSERT_TRUE(upsert("c2", "s", "10.1", 10, 1, "t1"));
  ASSERT_TRUE(upsert("c3", "s", "2.1", 2, 1, "t1"));
  // Switched off before the refresh, to show that the upsert leaves the switch alone.
  ASSERT_TRUE(q_->enable_live_channel(ctx_, false, "c1"));
  // The next lineup lists 5.1 again (under a fresh id) but not 10.1.
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // TRY leaves the lambda with the first failure, so the upsert does not run if this fails.
    TRY(tx.unavailable_live_channels(ctx_, "s"));
    TRY(tx.upsert_live_channel(ctx_, {.id = "fresh",
                                      .source_id = "s",
                                      .provider_key = "5.1",
                                      .number = "5.1",
                                      .name = "Renamed",
                                      .stream_path = "/auto/v5.1",
                                      .copy_protected = true,
                                      .major = 5,
                                      .minor = 1,
                                      .last_seen_at = "t2"}));
    return vc::ok();
  }));
  // Read by the old id: the row kept c1 while taking the new name, flag and time.
  auto five = *q_->get_live_channel(ctx_, "c1");
  EXPECT_EQ(five.name, "Renamed");
  EXPECT_EQ(five.enabled, 0);
  EXPECT_EQ(five.available, 1);
  EXPECT_EQ(five.copy_protected, 1);
  EXPECT_EQ(five.last_seen_at, "t2");
  EXPECT_TRUE(q_->get_live_channel(ctx_, "fresh").error().is(kNoRows));
  std::vector<std::string> order;
  const auto channels = *q_->list_live_channels(ctx_);
  // Shows order and availability in one string: c3 is 2.1, c1 is 5.1 and c2 is 10.1, and just the
  // relisted c1 lacks the suffix.
  for (const auto& c : channels) order.push_back(c.id + (c.available ? "" : "-gone"));
  EXPECT_EQ(order, (std::vector<std::string>{"c3-gone", "c1", "c2-gone"}));
  // Channels go with their tuner; an unknown channel of an unknown tuner
  // breaks the foreign key.
  ASSERT_TRUE(q_->delete_live_source(ctx_, "s"));
  EXPECT_TRUE(q_->list_live_channels(ctx_)->empty());
  EXPECT_FALSE(upsert("c9", "s", "9.1", 9, 1, "t3"));
  // The tuner is already gone; deleting it again matches no row and still succeeds.
  EXPECT_TRUE(q_->delete_live_source(ctx_, "s"));
}

}  // namespace
}  // namespace vc::db

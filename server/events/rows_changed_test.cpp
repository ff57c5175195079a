/*
 * Publishes through publish_rows_changed and checks topic, JSON and audience as one lossy
 * subscription receives them.
 */
#include "events/rows_changed.h"

#include <gtest/gtest.h>

#include "events/events.h"

namespace vc::events {
namespace {

TEST(RowsChanged, ToOnePersonPrivatelyOrToEveryone) {
  Bus bus;
  auto sub = bus.subscribe();
  // Both events wait in the queue in publishing order, so "home" is read first and "movies"
  // second.
  publish_rows_changed(&bus, "home", 7);
  publish_rows_changed(&bus, "movies", std::nullopt);
  publish_rows_changed(nullptr, "home", 7);  // no bus: nothing, no crash

  auto first = sub.try_next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, kRowsChanged);
  EXPECT_EQ(json::serialize(first->payload()), R"({"screen":"home"})");
  ASSERT_TRUE(first->to.has_value());
  EXPECT_EQ(*first->to, (Audience{.user_id = 7, .private_ = true}));
  auto second = sub.try_next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(json::serialize(second->payload()), R"({"screen":"movies"})");
  EXPECT_FALSE(second->to.has_value()) << "the household's default reaches everyone";
  // Only two calls had a bus, so a third event would mean one of them published twice.
  EXPECT_FALSE(sub.try_next().has_value());
}

}  // namespace
}  // namespace vc::events

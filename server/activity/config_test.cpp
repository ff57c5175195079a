/*
 * Stores sets of text values in a test database and compares the whole Config that read_config()
 * makes of each, including an empty set and no store.
 */
#include "activity/config.h"

#include <gtest/gtest.h>

#include "db/catalogue_test_db.h"
#include "settings/store.h"

namespace vc::activity {
namespace {

class ConfigRead : public db::testing::MigratedDb {};

TEST_F(ConfigRead, ReadsEachKeyAndFallsBackOnWhatItCannotRead) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;
    Config want;
  };
  // In the malformed case only group leaves its default: anything but "1" reads as off.
  const Case cases[] = {
      {"nothing stored", {}, Config{}},
      {"every key",
       {{"activity.min_play_seconds", "0"},
        {"activity.group", "0"},
        {"activity.household", "1"},
        {"activity.retention_days", "30"},
        {"activity.trim_stats", "1"}},
       Config{.min_play = std::chrono::seconds(0),
              .group = false,
              .household = true,
              .retention_days = 30,
              .trim_stats = true}},
      {"malformed",
       {{"activity.min_play_seconds", "2m"},
        {"activity.group", "true"},
        {"activity.household", "yes"},
        {"activity.retention_days", "-4"}},
       Config{.group = false}},
  };
  const settings::Store store(*q_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table. Without this the trim_stats of "every key" would still be there
    // for "malformed", which does not store that key.
    ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM settings WHERE key LIKE 'activity.%'").has_value());
    ASSERT_TRUE(store.set_many(ctx_, c.stored).has_value());
    EXPECT_EQ(read_config(ctx_, &store), c.want);
  }
  EXPECT_EQ(read_config(ctx_, nullptr), Config{});
}

}  // namespace
}  // namespace vc::activity

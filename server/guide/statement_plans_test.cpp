// The statements a guide request, a channel list and a listings search run
// reach their rows through their indexes on a week of 500 channels, before
// and after the planner has statistics: none of them reads every programme,
// so a request's cost follows the window or the matches asked for, never
// the listings' size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/queries.h"

namespace vc::guide {
namespace {

constexpr int kChannels = 500;
constexpr int kProgrammes = 128'305;      // a week of 500 channels, as a real feed lists it
constexpr int64_t kFrom = 1'798'761'600;  // 2027-01-01 00:00 UTC

class GuideStatementPlans : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    one_connection();
    ASSERT_TRUE(q_->exec(ctx_,
                         "INSERT INTO live_tv_sources (id, device_id, name, address, model, "
                         "firmware, tuner_count) VALUES ('s', 'd', 'Den', 'h', 'm', 'f', 2)"));
    // Each channel's programmes follow each other, about 36 a day.
    ASSERT_TRUE(q_->exec(
        ctx_,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO live_tv_channels (id, source_id, provider_key, number, name, stream_path, "
        "major, minor, last_seen_at) SELECT 'c' || i, 's', 'k' || i, i || '.1', 'Channel ' || i, "
        "'/auto/v' || i, i, 1, '' FROM n",
        kChannels));
    ASSERT_TRUE(q_->exec(
        ctx_,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
        "INSERT INTO live_tv_programmes (id, channel_id, start_at, end_at, title, search) "
        "SELECT 'p' || i, 'c' || (i % ?2), ?3 + (i / ?2) * 2357, ?3 + (i / ?2 + 1) * 2357, "
        "'Show ' || i, 'show ' || i FROM n",
        kProgrammes, kChannels, kFrom));
  }

  std::string channel_ids() const {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back("c" + std::to_string(i));
    return db::channel_id_list(ids);
  }
};

TEST_F(GuideStatementPlans, RequestsNeverReadEveryProgramme) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string uses;
  };
  const int64_t now = kFrom + 3 * 86'400;
  const std::vector<Case> cases = {
      {"the guide's listed-through", [&] { (void)q_->guide_listed_through(ctx_); },
       "COVERING INDEX live_tv_programme_end"},
      {"the listings status", [&] { (void)q_->guide_programme_summary(ctx_); },
       "COVERING INDEX live_tv_programme_end"},
      {"the window of 6 hours",
       [&] {
         (void)q_->list_programmes_window(ctx_, now - 86'400, now + 6 * 3600, now, channel_ids());
       },
       "INDEX live_tv_programme_window (channel_id=? AND start_at>? AND start_at<?)"},
      {"the channels with listings", [&] { (void)q_->listed_channels(ctx_); },
       "COVERING INDEX live_tv_programme_window (channel_id=?)"},
      // A save's: one row by its key, and one channel's rows.
      {"a save's rewrite of a programme",
       [&] {
         (void)q_->rewrite_programme(
             ctx_, {.id = "p7", .channel_id = "c7", .start_at = kFrom, .end_at = kFrom + 2357});
       },
       "INDEX sqlite_autoindex_live_tv_programmes_1 (id=?)"},
      {"the rows a save did not write again",
       [&] {
         (void)q_->delete_channel_programmes_after_except(ctx_, "c499", kFrom + 30 * 86'400, "[]");
       },
       "INDEX live_tv_programme_window (channel_id=?)"},
  };
  for (const char* stats : {"without statistics", "after ANALYZE"}) {
    SCOPED_TRACE(stats);
    if (std::string_view(stats) == "after ANALYZE") {
      ASSERT_TRUE(q_->exec(ctx_, "ANALYZE"));
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string plan = first_plan(c.run);
      EXPECT_NE(plan.find(c.uses), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN live_tv_programmes\n"), std::string::npos) << plan;
    }
    // A search finds and tests its candidates in the trigram index's own
    // rows; a word too short for the index is tested on the shown channels'
    // programmes, reached through the window index. Neither reads every
    // programme.
    const std::vector<std::string> none;
    for (const auto& [word, uses] :
         {std::pair<std::string, std::string>{"show",
                                              "SCAN live_tv_programme_search VIRTUAL TABLE INDEX"},
          {"sh", "COVERING INDEX live_tv_programme_window (channel_id=?)"}}) {
      SCOPED_TRACE("the search of " + word);
      const std::string plan = first_plan(
          [&] { (void)q_->search_programmes(ctx_, now, channel_ids(), word, none, 50); });
      EXPECT_NE(plan.find(uses), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN live_tv_programmes\n"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("SCAN p\n"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("live_tv_programme_end"), std::string::npos) << plan;
    }
  }
}

// The summary reads the same figures the table holds.
TEST_F(GuideStatementPlans, SummaryCountsAndLatestEnd) {
  auto summary = q_->guide_programme_summary(ctx_);
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->programmes, kProgrammes);
  const int64_t latest = kFrom + ((kProgrammes - 1) / kChannels + 1) * 2357;
  EXPECT_EQ(summary->listed_through, latest);
  EXPECT_EQ(q_->guide_listed_through(ctx_).value_or(0), latest);
  ASSERT_TRUE(q_->exec(ctx_, "DELETE FROM live_tv_programmes"));
  EXPECT_EQ(q_->guide_listed_through(ctx_).value_or(-1), 0);
}

}  // namespace
}  // namespace vc::guide

// The recorder's page, count and mark statements reach their rows through
// their indexes on a database that was never analysed, so a page costs its
// 21 rows whatever the number of recordings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/conn.h"
#include "db/queries.h"

namespace vc::dvr {
namespace {

class DvrStatementPlans : public db::testing::MigratedDb {
 protected:
  void SetUp() override {
    MigratedDb::SetUp();
    one_connection();
  }
};

TEST_F(DvrStatementPlans, PagesCountsAndMarksUseTheirIndexes) {
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string uses;
  };
  const std::vector<Case> cases = {
      {"a section page",
       [&] { (void)q_->list_dvr_recording_section(ctx_, "upcoming", -1, "", 21); },
       "live_tv_recording_section"},
      {"the recorded page",
       [&] { (void)q_->list_dvr_recorded_section(ctx_, int64_t{1} << 62, "\xEF\xBF\xBF", 21); },
       "live_tv_recording_section"},
      {"the section totals", [&] { (void)q_->count_dvr_sections(ctx_); },
       "COVERING INDEX live_tv_recording_section_bytes"},
      {"the marks of listings", [&] { (void)q_->list_dvr_programme_marks(ctx_, R"(["a","b"])"); },
       "live_tv_recording_programme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = first_plan(c.run);
    EXPECT_NE(plan.find(c.uses), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN live_tv_recordings\n"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace vc::dvr

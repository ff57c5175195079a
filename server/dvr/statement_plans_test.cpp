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
    q_.reset();
    pool_->close();
    auto p = db::open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5),
                           db::PoolOptions{.max_open = 1, .idle_timeout = Duration::zero()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    q_ = std::make_unique<db::Queries>(*pool_);
  }

  // The plan of the first statement fn runs, one line per plan row.
  std::string plan_of(const std::function<void()>& fn) {
    auto lease = pool_->checkout(ctx_);
    EXPECT_TRUE(lease.has_value());
    sqlite3* db = lease->conn()->handle();
    std::vector<std::string> sqls;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
            static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
          return 0;
        },
        &sqls);
    lease->reset();
    fn();
    lease = pool_->checkout(ctx_);
    sqlite3_trace_v2(db, 0, nullptr, nullptr);
    std::string out;
    if (sqls.empty()) return out;
    sqlite3_stmt* st = nullptr;
    const std::string explain = "EXPLAIN QUERY PLAN " + sqls.front();
    EXPECT_EQ(sqlite3_prepare_v2(db, explain.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW)
      out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
    sqlite3_finalize(st);
    return out;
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
    const std::string plan = plan_of(c.run);
    EXPECT_NE(plan.find(c.uses), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN live_tv_recordings\n"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace vc::dvr

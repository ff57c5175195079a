// The statements that gather a run's files reach them through the match
// index of one library, on a database that was never analysed, so an
// estimate costs the library's unmatched files and never a pass over every
// file of the server.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "db/catalogue_test_db.h"
#include "db/conn.h"
#include "db/queries.h"

namespace vc::matching {
namespace {

class FindMatchesStatementPlans : public db::testing::CatalogueDb {
 protected:
  void SetUp() override {
    CatalogueDb::SetUp();
    q_.reset();
    pool_->close();
    auto p = db::open_busy(dir_.file("vellumcast.db"), std::chrono::seconds(5),
                           db::PoolOptions{.max_open = 1, .idle_timeout = Duration::zero()});
    ASSERT_TRUE(p.has_value()) << p.error().message();
    pool_ = std::move(*p);
    q_ = std::make_unique<db::Queries>(*pool_);
    tv_ = library("tv", "/tv");
    other_ = library("tv", "/other");
    for (int i = 1; i <= 40; ++i) {
      file(tv_, fmt::format("/tv/Show {}/Show S01E{:02}.mkv", i % 4, i));
      file(other_, fmt::format("/other/Show/Show S01E{:02}.mkv", i));
    }
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id % 3 = 0"));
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

  int64_t tv_ = 0, other_ = 0;
};

TEST_F(FindMatchesStatementPlans, RunFilesComeThroughTheMatchIndex) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"the files a run works through", [&] { (void)q_->list_find_match_files(ctx_, tv_); }},
      {"the held files", [&] { (void)q_->list_find_match_held_ids(ctx_, tv_); }},
      {"the library's unmatched count", [&] { (void)q_->count_library_unmatched(ctx_, tv_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plan = plan_of(c.run);
    EXPECT_NE(plan.find("USING INDEX media_files_match_idx (library_id=? AND match_status=?"),
              std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("SCAN media_files"), std::string::npos) << plan;
  }
  // The files themselves: only this library's unmatched ones, by path.
  auto files = q_->list_find_match_files(ctx_, tv_);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_FALSE(files->empty());
  for (size_t i = 0; i < files->size(); ++i) {
    SCOPED_TRACE((*files)[i].path);
    EXPECT_EQ((*files)[i].library_id, tv_);
    EXPECT_EQ((*files)[i].match_status, "unmatched");
    if (i > 0) EXPECT_LT((*files)[i - 1].path, (*files)[i].path);
  }
}

}  // namespace
}  // namespace vc::matching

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
    one_connection();
    tv_ = library("tv", "/tv");
    other_ = library("tv", "/other");
    for (int i = 1; i <= 40; ++i) {
      file(tv_, fmt::format("/tv/Show {}/Show S01E{:02}.mkv", i % 4, i));
      file(other_, fmt::format("/other/Show/Show S01E{:02}.mkv", i));
    }
    ASSERT_TRUE(
        q_->exec(ctx_, "UPDATE media_files SET match_status = 'unmatched' WHERE id % 3 = 0"));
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
    const std::string plan = first_plan(c.run);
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
    if (i > 0) {
      EXPECT_LT((*files)[i - 1].path, (*files)[i].path);
    }
  }
}

}  // namespace
}  // namespace vc::matching

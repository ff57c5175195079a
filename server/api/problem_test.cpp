/*
 * Checks how errors become the problems a client sees, and how CSV cells are guarded. The lookups
 * are tested first on plain errors and then through get_library on a real migrated database, where
 * only a missing row may turn into a 404. The mapping tests then fix the status and the text for
 * each kind of error.
 */
#include "api/problem.h"

#include <gtest/gtest.h>

#include "api/deps.h"
#include "db/errors.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

// A quote goes in front of a cell that starts with a formula sign, even after spaces, a byte-order
// mark or an em space, and of one with a tab or line break inside. A minus further in, as in 3-2,
// changes nothing, and an empty cell stays empty.
TEST(CsvCells, RiskyCellsGetAQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"  +1", "'  +1"},
      {"@cmd", "'@cmd"},
      {"a\tb", "'a\tb"},
      {"line\nbreak", "'line\nbreak"},
      {"", ""},
      {"3-2", "3-2"},
      {"\xEF\xBB\xBF-1", "'\xEF\xBB\xBF-1"},  // after a byte-order mark
      {"\xE2\x80\x83=1", "'\xE2\x80\x83=1"},  // after an em space
      {"plain", "plain"},
  };
  // csv_cells changes the cells in place, so it gets a copy and the expected pairs stay as they
  // are.
  std::vector<std::string> cells;
  for (const auto& c : cases) cells.push_back(c.first);
  csv_cells(cells);
  for (size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(cells[i], cases[i].second);
  }
}

// The missing-row error is recognised even when wrapped in more context. Any other error comes
// back with its message unchanged and is no Problem.
TEST(NotFound, OnlyNoRowsBecomes404) {
  Error wrapped = Error(db::kNoRows).wrap("get library");
  Error mapped = not_found(wrapped, "library not found");
  const Problem* p = as_problem(mapped);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(p->detail, "library not found");
  Error other = Error::internal("disk I/O error");
  Error same = not_found(other, "library not found");
  EXPECT_EQ(as_problem(same), nullptr);
  EXPECT_EQ(same.message(), "disk I/O error");
}

TEST(GetLibrary, MissingRowIs404AndOtherErrorsPassUnchanged) {
  vc::testing::TempDir dir;
  Context ctx;
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  ASSERT_TRUE(db::migrate(ctx, **pool).has_value());
  db::Queries q(**pool);
  auto made = q.create_library(ctx, "movie", "Films", "/srv/films");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const db::LibraryQueries& d = q;

  auto found = get_library(ctx, made->id, d);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->name, "Films");

  // The table holds a single library, so an id 100 higher is sure to be missing.
  auto missing = get_library(ctx, made->id + 100, d);
  ASSERT_FALSE(missing.has_value());
  const Problem* p = as_problem(missing.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(p->detail, "library not found");

  // The row exists, so the failure can come only from the cancelled context.
  CancelSource gone{ctx};
  gone.cancel();
  auto cancelled = get_library(gone.context(), made->id, d);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(as_problem(cancelled.error()), nullptr);  // not turned into a 404
}

// Errors about the request keep their own text. Internal and busy errors get a fixed one, so a
// path such as /data/x never reaches the client.
TEST(ProblemFromError, KindsMapOnceAndServerErrorsHideTheirCause) {
  struct Case {
    Error err;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {Error::invalid("name must not be empty"), 422, "name must not be empty"},
      {Error(ErrorKind::Conflict, "stale version"), 409, "stale version"},
      {Error(ErrorKind::PermissionDenied, "admin only"), 403, "admin only"},
      {Error(ErrorKind::Unauthenticated, "sign in required"), 401, "sign in required"},
      {Error(ErrorKind::Throttled, "slow down").with_retry_after(std::chrono::seconds(30)), 429,
       "slow down"},
      {Error::internal("open /data/x: permission denied"), 500, "unexpected error occurred"},
      {Error(ErrorKind::Busy, "database is locked"), 503,
       "the server is busy; try again in a moment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    Problem p = problem_from_error(Context::background(), c.err);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_TRUE(p.errors.empty());
  }
}

TEST(TypedProblem, CarriesTypeUrlTitleAndDetail) {
  Error e = typed_problem("confirm-password", 403, "enter your password to continue");
  const Problem* p = as_problem(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(
      json::serialize(p->to_json()),
      R"({"type":"https://vellumcast.app/problems/confirm-password","title":"Forbidden","status":403,"detail":"enter your password to continue"})");
  // The 403 passed in also decides the kind of the error.
  EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace vc::api

/*
 * Pins down how errors turn into HTTP answers, and how text cells are made fit for a CSV file. The
 * mapping tests build an Error in place, pass it through problem_from_error, not_found or
 * typed_problem and compare status and detail. The lookup tests run get_library and
 * file_and_library against a freshly migrated database in a temporary folder, so the row errors
 * come from real queries. In the lookup and not_found tests a null from as_problem is the sign
 * that an error was passed on and not given an answer of its own.
 */
#include "api/frame/problem.h"
#include "api/frame/library_rows.h"

#include <gtest/gtest.h>

#include "api/frame/deps.h"
#include "api/testing_http.h"
#include "db/errors.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/queries.h"
#include "http/http.h"
#include "testing/testing.h"

namespace vc::api {
namespace {

// The quote goes in front of the whole cell, before leading spaces, a byte-order mark or an em
// space, and nothing is stripped. A sign counts only as the first visible character: "  +1" is
// quoted, "3-2" is not. A tab or line break counts in the middle of the text too, and an empty
// cell stays empty.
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
  std::vector<std::string> cells;
  for (const auto& c : cases) cells.push_back(c.first);
  // Rewrites the cells in place, so the originals survive only in cases; the loop below pairs the
  // two by index and relies on the order being kept.
  csv_cells(cells);
  for (size_t i = 0; i < cells.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(cells[i], cases[i].second);
  }
}

// The same mapping gives 503 with a single debug line once the request's context has ended, and
// 500 with a single error line while it still runs. The third case holds the rule apart from the
// error: Error::internal("interrupted") would be a 500, but the cancelled context makes it a 503.
TEST(ProblemFromError, AnEndedRequestIsNeitherAnErrorLineNorA500) {
  struct Case {
    const char* name;
    std::optional<Error> cause;  // how the request's context ended; none: still running
    Error err;
    int status;
    // True expects exactly one line at error level or above; false expects none of those and one
    // "request ended" line at debug level.
    bool error_line;
  };
  const Case cases[] = {
      {"client left", Error(http::kConnectionClosed),
       Error(http::kConnectionClosed).wrap("server id"), 503, false},
      {"server stopping", Error(kCanceled), Error(kCanceled).wrap("count users"), 503, false},
      // What failed need not say why: the ended context decides.
      {"server stopping, other error", Error(kCanceled), Error::internal("interrupted"), 503,
       false},
      {"running request", std::nullopt, Error::internal("disk I/O error"), 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so the counts below cover the lines of one case only.
    testing::LogCapture logs;
    CancelSource request(Context::background());
    // The context has to end before problem_from_error runs, because the mapping looks at its
    // state during that call. Without a cause the context stays live, which is the ordinary
    // failure case.
    if (c.cause) request.cancel(*c.cause);
    Problem p = problem_from_error(request.context(), c.err);
    EXPECT_EQ(p.status, c.status);
    size_t errors = 0;
    for (const auto& line : logs.lines())
      errors += line.level >= static_cast<int>(log::Level::Error);
    EXPECT_EQ(errors, c.error_line ? 1u : 0u);
    if (!c.error_line) {
      // ASSERT and not EXPECT: the next lines index element 0, which must not happen on an empty
      // list.
      ASSERT_EQ(logs.with_message("request ended").size(), 1u);
      EXPECT_EQ(logs.with_message("request ended")[0].level, static_cast<int>(log::Level::Debug));
      EXPECT_EQ(logs.with_message("request ended")[0].attr("err"), c.err.message());
    }
  }
}

// The no-rows error is recognised through its wrapping, and the 404 carries the given detail, not
// the "get library" text. An error of another origin keeps its message and gets no problem
// attached.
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

  auto missing = get_library(ctx, made->id + 100, d);
  ASSERT_FALSE(missing.has_value());
  const Problem* p = as_problem(missing.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 404);
  EXPECT_EQ(p->detail, "library not found");

  // The row for made->id exists, so the cancelled context is the only reason for this lookup to
  // fail; a 404 here would tell the client that an existing library is gone.
  CancelSource gone{ctx};
  gone.cancel();
  auto cancelled = get_library(gone.context(), made->id, d);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(as_problem(cancelled.error()), nullptr);  // not turned into a 404
}

// The library that comes back has its path set to the folder holding the file, not simply to the
// path it was created with. For "/srv/more/A/a.mkv" that is the added folder "/srv/more";
// "/elsewhere/c.mkv" lies in neither folder and falls back to "/srv/films".
TEST(FileAndLibrary, FolderOfTheFileAndOnlyAMissingFileIs404) {
  vc::testing::TempDir dir;
  Context ctx;
  auto pool = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  ASSERT_TRUE(db::migrate(ctx, **pool).has_value());
  db::Queries q(**pool);
  auto lib = q.create_library(ctx, "movie", "Films", "/srv/films");
  ASSERT_TRUE(lib.has_value());
  ASSERT_TRUE(q.create_library_folder(ctx, lib->id, "/srv/more").has_value());
  // Stores a file row in the library and returns its id, or 0 when the insert failed. The check
  // inside is an EXPECT because ASSERT macros need a function that returns void.
  auto put = [&](const std::string& path) {
    db::UpsertMediaFileParams p;
    p.library_id = lib->id;
    p.path = path;
    p.mtime = p.last_seen_at = p.added_at = "2026-01-01T00:00:00.000Z";
    auto f = q.upsert_media_file(ctx, p);
    EXPECT_TRUE(f.has_value());
    return f ? f->id : 0;
  };
  struct Case {
    std::string path, root;
  };
  const Case cases[] = {{"/srv/more/A/a.mkv", "/srv/more"},
                        {"/srv/films/B/b.mkv", "/srv/films"},
                        {"/elsewhere/c.mkv", "/srv/films"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = file_and_library(ctx, put(c.path), q);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->file.path, c.path);
    EXPECT_EQ(got->library.path, c.root);
    EXPECT_EQ(got->library.name, "Films");
  }

  auto missing = file_and_library(ctx, 999999, q);
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(as_problem(missing.error()), nullptr);
  EXPECT_EQ(as_problem(missing.error())->status, 404);
  EXPECT_EQ(as_problem(missing.error())->detail, "file not found");

  // A file whose library row is gone is a server error, not a 404. One
  // connection, so switching its foreign keys off holds for the lookup too.
  const int64_t orphan = put("/srv/films/D/d.mkv");
  db::PoolOptions one;
  one.max_open = 1;
  one.idle_timeout = Duration::zero();
  auto single = db::open_busy(dir.file("vellumcast.db"), std::chrono::seconds(5), one);
  ASSERT_TRUE(single.has_value());
  db::Queries sq(**single);
  ASSERT_TRUE(sq.exec(ctx, "PRAGMA foreign_keys = OFF").has_value());
  // 424242 stands for a library that does not exist. The count of one changed row proves that the
  // file really lost its library; otherwise the failure expected below would not be tested.
  ASSERT_EQ(*sq.exec_rows(ctx, "UPDATE media_files SET library_id = 424242 WHERE id = ?", orphan),
            1);
  auto gone = file_and_library(ctx, orphan, sq);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(as_problem(gone.error()), nullptr);
  // The cause is still no-rows, the same one that gives a 404 for a missing file, so
  // file_and_library must map only its file lookup and leave the library lookup alone.
  EXPECT_TRUE(gone.error().is(db::kNoRows));
  (*single)->close();
}

// Texts of the 4xx kinds reach the client as written, while internal, busy and disk-full errors
// get a fixed text, so a path such as "/data/x" does not leak. The SQLite code outlives wrapping
// and a changed kind: code 13 marked Internal still gives 507, not 500, and code 5 still gives
// 503.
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
      {db::sqlite_error(5, "database is locked")
           .wrap("save progress")
           .with_kind(ErrorKind::Internal),
       503, "the server is busy; try again in a moment"},
      {db::sqlite_error(13, "database or disk is full"), 507, std::string(kDiskFullDetail)},
      {db::sqlite_error(13, "database or disk is full")
           .wrap("create user")
           .with_kind(ErrorKind::Internal),
       507, std::string(kDiskFullDetail)},
      {Error(ErrorKind::DiskFull, "write /data/x: no space left on device"), 507,
       std::string(kDiskFullDetail)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // The background context has not ended, so the error alone decides the status here.
    Problem p = problem_from_error(Context::background(), c.err);
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_TRUE(p.errors.empty());
  }
}

// The name becomes the last part of the type URL, and both the title "Forbidden" and the kind
// PermissionDenied follow from status 403. The comparison is on the serialized text, so the order
// of the members is fixed as well.
TEST(TypedProblem, CarriesTypeUrlTitleAndDetail) {
  Error e = typed_problem("confirm-password", 403, "enter your password to continue");
  const Problem* p = as_problem(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(
      json::serialize(p->to_json()),
      R"({"type":"https://vellumcast.app/problems/confirm-password","title":"Forbidden","status":403,"detail":"enter your password to continue"})");
  EXPECT_EQ(e.kind(), ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace vc::api

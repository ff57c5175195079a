/*
 * Runs Queries and the Pool beneath it against real SQLite files in temporary folders, covering
 * binding and scanning, errors, transactions and snapshots, interruption, and files that cannot be
 * opened, are full or are damaged. The QueriesTest fixture gives each test a fresh pool with one
 * items table, while the Pool tests open files of their own. A statement on q_ borrows a
 * connection from the pool, but one on a transaction's tx stays on that transaction's connection.
 * Several tests depend on this difference when they use q_ or count() while a tx is open.
 */
#include "db/queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "db/retry.h"
#include "db/time_text.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

// Members stand in the column order of kSelectAll, because a row is scanned by position. Columns
// that may be NULL are optional here, except data, where NULL reads as empty bytes.
struct Item {
  int64_t id = 0;
  std::string name;
  std::optional<int64_t> size;
  double score = 0;
  bool done = false;
  Bytes data;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Item, (), (id, name, size, score, done, data, note))

constexpr const char* kSchema =
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER,"
    " score REAL NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0 CHECK (done IN (0, 1)),"
    " data BLOB, note TEXT)";
// Leaves id to SQLite, so rows inserted into the empty table are numbered from 1; tests below
// count on that.
constexpr const char* kInsert =
    "INSERT INTO items (name, size, score, done, data, note) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectAll = "SELECT id, name, size, score, done, data, note FROM items";

class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_busy(dir_.file("test.db"), 5s);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    // Queries keeps only a pointer to the pool, so the pool must outlive it.
    q_.emplace(*pool_);
    ASSERT_TRUE(q_->exec(ctx_, kSchema));
  }
  // Without a size the column is NULL. Names are unique, so a repeated name fails the assertion;
  // that ends only this helper, and the calling test goes on.
  void insert(std::string_view name, std::optional<int64_t> size = std::nullopt) {
    ASSERT_TRUE(q_->exec(ctx_, kInsert, name, size, 0.0, false, Bytes{}, std::nullopt));
  }
  // Goes over the pool, so inside an open transaction it reads from a different connection and
  // sees only committed rows.
  int64_t count() { return *q_->query_one<int64_t>(ctx_, "SELECT count(*) FROM items"); }

  // Members are destroyed in reverse order: first the queries, then the pool, and the folder last.
  testing::TempDir dir_;
  Context ctx_;
  std::unique_ptr<Pool> pool_;
  std::optional<Queries> q_;
};

TEST_F(QueriesTest, ConnectionsRunWithTheFixedSettings) {
  // A null want_text selects the integer comparison; otherwise want_int is ignored.
  struct Case {
    const char* pragma;
    int64_t want_int;
    const char* want_text;
  };
  // busy_timeout is in milliseconds, so 5000 is the 5s each pool is opened with. A negative
  // cache_size counts KiB rather than pages: -8192 is 8 MiB.
  const Case cases[] = {
      {"PRAGMA busy_timeout", 5000, nullptr}, {"PRAGMA journal_mode", 0, "wal"},
      {"PRAGMA foreign_keys", 1, nullptr},    {"PRAGMA synchronous", 1, nullptr},  // NORMAL
      {"PRAGMA cache_size", -8192, nullptr},                                       // KiB
  };
  // The fixture's file was new when its first connection opened; a second
  // pool opens it with pages, and a third a file written before as a
  // rollback-journal database, which the switch converts.
  auto reopened = open_busy(dir_.file("test.db"), 5s);
  ASSERT_TRUE(reopened) << reopened.error().message();
  {
    // Written through plain SQLite, without the pool's settings, so the file keeps the default
    // rollback journal.
    sqlite3* old = nullptr;
    ASSERT_EQ(sqlite3_open(dir_.file("old.db").c_str(), &old), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(old, "CREATE TABLE t (x); INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    // Closed before the pool opens the file, because the switch to WAL needs the database to
    // itself.
    sqlite3_close(old);
  }
  auto converted = open_busy(dir_.file("old.db"), 5s);
  ASSERT_TRUE(converted) << converted.error().message();
  const std::pair<const char*, Pool*> pools[] = {{"new file", pool_.get()},
                                                 {"file with pages", reopened->get()},
                                                 {"rollback file", converted->get()}};
  for (const auto& [name, pool] : pools) {
    SCOPED_TRACE(name);
    Queries q(*pool);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.pragma);
      auto v = q.query_one<Value>(ctx_, c.pragma);
      ASSERT_TRUE(v) << v.error().message();
      if (c.want_text)
        EXPECT_EQ(v->to_text(), c.want_text);
      else
        EXPECT_EQ(v->to_int64(), c.want_int);
    }
  }
  // The row written before the switch to WAL must survive it.
  EXPECT_EQ(*Queries(**converted).query_one<int64_t>(ctx_, "SELECT x FROM t"), 1);
}

TEST_F(QueriesTest, ParametersBindAndRowsScanColumnByColumn) {
  const Bytes blob{0, 1, 2, 255};
  ASSERT_TRUE(q_->exec(ctx_, kInsert, std::string("a"), 42, 1.5, true, blob, "hello"));
  // NULLs: an empty optional, std::nullopt, and a NULL blob reading as empty bytes.
  std::optional<int64_t> no_size;
  // score and done are left out and take their default of 0, while size and note are NULL by way
  // of the parameters and data by the statement itself.
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO items (name, size, data, note) VALUES (?, ?, NULL, ?)",
                       std::string_view("b"), no_size, std::nullopt));

  auto items = q_->query_all<Item>(ctx_, std::string(kSelectAll) + " ORDER BY id");
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  const Item& a = (*items)[0];
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(a.size, 42);
  EXPECT_DOUBLE_EQ(a.score, 1.5);
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.data, blob);
  EXPECT_EQ(a.note, "hello");
  const Item& b = (*items)[1];
  EXPECT_EQ(b.size, std::nullopt);
  EXPECT_TRUE(b.data.empty());
  EXPECT_EQ(b.note, std::nullopt);
  // The stored types are what the C++ values say (bool as 0/1, empty blob not NULL).
  auto types = q_->query_all<std::string>(
      ctx_,
      "SELECT typeof(done) || ',' || typeof(data) || ',' || typeof(size) FROM items ORDER BY id");
  ASSERT_TRUE(types);
  // The first row's true was stored as an integer and its bytes as a blob; the second row's done
  // comes from the column default.
  EXPECT_EQ(*types, (std::vector<std::string>{"integer,blob,integer", "integer,null,null"}));
}

TEST_F(QueriesTest, OneRowStatementsGiveNoRowsWhenNothingMatches) {
  auto missing = q_->query_one<Item>(ctx_, std::string(kSelectAll) + " WHERE id = ?", 99);
  ASSERT_FALSE(missing);
  // The sentinel and the kind are both checked, since a caller may test for either.
  EXPECT_TRUE(missing.error().is(kNoRows));
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // An aggregate without grouping always has its row.
  EXPECT_EQ(count(), 0);
  // Many rows: empty, not an error.
  auto none = q_->query_all<Item>(ctx_, kSelectAll);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Rows handed on one at a time come in the statement's order; the first
// error stops the read, the handler's own or a row that does not scan.
TEST_F(QueriesTest, EachRowIsHandedOnInOrderUntilTheFirstError) {
  for (const char* name : {"a", "b", "c"}) insert(name);
  std::vector<std::string> seen;
  // Descending order differs from the order of insertion, so the result shows that the statement
  // decides the sequence.
  auto all = q_->query_each<std::string>(ctx_, "SELECT name FROM items ORDER BY name DESC",
                                         [&](const std::string& name) -> Status {
                                           seen.push_back(name);
                                           return ok();
                                         });
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b", "a"}));

  seen.clear();
  const Sentinel stop{ErrorKind::Internal, "stop here"};
  // The statement's parameters follow the handler: "c" is bound to the placeholder and leaves a
  // and b. The handler fails on b, the last row, and its error must still come back instead of
  // success.
  auto stopped = q_->query_each<std::string>(
      ctx_, "SELECT name FROM items WHERE name <> ? ORDER BY name",
      [&](const std::string& name) -> Status {
        seen.push_back(name);
        if (name == "b") return fail(stop);
        return ok();
      },
      "c");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  seen.clear();
  // The second row is NULL and cannot scan into a std::string. The error arises before the handler
  // is called for it, and the third row is not read, so only a is seen.
  auto unscanned = q_->query_each<std::string>(
      ctx_, "SELECT CASE name WHEN 'b' THEN NULL ELSE name END FROM items ORDER BY name",
      [&](const std::string& name) -> Status {
        seen.push_back(name);
        return ok();
      });
  ASSERT_FALSE(unscanned);
  EXPECT_EQ(seen, (std::vector<std::string>{"a"}));
}

TEST_F(QueriesTest, ScanRefusesShapeMismatches) {
  // One row is needed to reach the scan; on an empty table query_one would answer kNoRows first.
  insert("a");
  struct Case {
    const char* name;
    Result<Item> got;
    const char* want;
  };
  // In the second case NULL stands in the fourth column, score, a plain double. The same NULL in
  // size or note would be accepted.
  Case cases[] = {
      {"too few columns", q_->query_one<Item>(ctx_, "SELECT id, name FROM items"),
       "2 columns into 7 fields"},
      {"NULL into a plain field",
       q_->query_one<Item>(ctx_, "SELECT id, name, size, NULL, done, data, note FROM items"),
       "NULL into a field that is not optional"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_NE(c.got.error().message().find(c.want), std::string::npos) << c.got.error().message();
  }
  // A plain value takes exactly one column; the second is refused rather than ignored.
  auto two = q_->query_one<int64_t>(ctx_, "SELECT 1, 2");
  ASSERT_FALSE(two);
  // One placeholder and two values: the surplus is an error, not dropped.
  auto wrong = q_->exec(ctx_, "SELECT ?", 1, 2);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 1 arguments, got 2");
}

TEST_F(QueriesTest, IdListMarkerExpandsToOnePlaceholderPerId) {
  // The four rows get ids 1 to 4 and all have size 7, so the id list alone decides which names
  // come back.
  for (const char* name : {"a", "b", "c", "d"}) insert(name, 7);
  struct Case {
    std::vector<int64_t> ids;
    std::vector<std::string> want;
  };
  // The ids {4, 1, 3} give a, c, d because the statement orders by id, not by the list. An empty
  // list is valid and matches no row, and neither does the unknown id 9.
  const Case cases[] = {
      {{}, {}},
      {{2}, {"b"}},
      {{4, 1, 3}, {"a", "c", "d"}},
      {{9}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    // The ids bind after the fixed parameters, so the IN test comes last.
    auto names = q_->query_all<std::string>(
        ctx_, "SELECT name FROM items WHERE size = ? AND id IN (/*IDS*/) ORDER BY id", 7,
        Ids(c.ids));
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names, c.want);
    // Writes only note, which the select does not test, so one case does not disturb the next. The
    // count must equal the names found: three for {4, 1, 3}, zero for the empty list.
    auto changed =
        q_->exec_rows(ctx_, "UPDATE items SET note = ? WHERE id IN (/*IDS*/)", "x", Ids(c.ids));
    ASSERT_TRUE(changed) << changed.error().message();
    EXPECT_EQ(*changed, static_cast<int64_t>(c.want.size()));
  }
  std::vector<int64_t> ids{1};
  // An id list given to a statement without the marker is refused, and the delete does not run.
  EXPECT_FALSE(q_->exec(ctx_, "DELETE FROM items WHERE id = 1", Ids(ids)));
}

TEST_F(QueriesTest, RowsAffectedCountsChangedRows) {
  for (const char* name : {"a", "b", "c"}) insert(name, 1);
  // a and c go from 1 to 2 and b is skipped, hence 2.
  auto n = q_->exec_rows(ctx_, "UPDATE items SET size = size + 1 WHERE name <> ?", "b");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  // Matching nothing is a success with 0 rows here, unlike query_one, where it is an error.
  auto none = q_->exec_rows(ctx_, "DELETE FROM items WHERE id = ?", 99);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(QueriesTest, ErrorsWhileSteppingAreReturnedInsteadOfAPartialList) {
  insert("1");
  insert("2");
  insert("x");
  // json() fails on the third row, after two good ones.
  auto rows = q_->query_all<std::string>(ctx_, "SELECT json(name) FROM items ORDER BY id");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().message().find("malformed JSON"), std::string::npos)
      << rows.error().message();
  EXPECT_NE(rows.error().sqlite_code(), 0);
}

TEST_F(QueriesTest, ConstraintErrorsKeepSqliteMessageAndCode) {
  insert("a");
  struct Case {
    const char* name;
    Status st;
    bool unique;
  };
  // The statements run while this array is built. Row a has id 1, so the second case collides on
  // the id alone, its name being new; 5 is outside the 0 and 1 that done allows.
  Case cases[] = {
      {"unique index", q_->exec(ctx_, kInsert, "a", 1, 0.0, false, Bytes{}, std::nullopt), true},
      {"primary key", q_->exec(ctx_, "INSERT INTO items (id, name) VALUES (1, 'z')"), true},
      {"not null", q_->exec(ctx_, "INSERT INTO items (name) VALUES (NULL)"), false},
      {"check", q_->exec(ctx_, "INSERT INTO items (name, done) VALUES ('q', 5)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(is_unique_violation(c.st.error()), c.unique);
    // Context added on the way up must not hide the cause, so the test is repeated after two
    // wraps.
    EXPECT_EQ(is_unique_violation(c.st.error().wrap("add library").wrap("api")), c.unique);
    EXPECT_EQ(c.st.error().kind() == ErrorKind::UniqueViolation, c.unique);
    EXPECT_NE(c.st.error().message().find("constraint failed"), std::string::npos);
    EXPECT_FALSE(is_busy(c.st.error()));
  }
  // The same words in an error that did not come from SQLite do not count: the message text is not
  // what decides.
  EXPECT_FALSE(is_unique_violation(Error::internal("UNIQUE constraint failed")));
  // An extended SQLite code keeps the primary one in its low byte: 517 is 2 * 256 + 5, and 5 is
  // SQLITE_BUSY. A check for equality with 5 would miss it.
  EXPECT_TRUE(is_busy(sqlite_error(517, "busy snapshot")));  // SQLITE_BUSY_SNAPSHOT
  EXPECT_FALSE(is_busy(sqlite_error(6, "locked")));
  EXPECT_TRUE(is_disk_full(sqlite_error(13, "database or disk is full").wrap("save")));
  EXPECT_EQ(sqlite_error(13, "x").kind(), ErrorKind::DiskFull);
}

TEST_F(QueriesTest, TransactionCommitsOrRollsBack) {
  Status ok_st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.exec(ctx_, kInsert, "kept", 1, 0.0, false, Bytes{}, std::nullopt));
    return ok();
  });
  EXPECT_TRUE(ok_st);

  // A sentinel can be recognised again by identity, which shows that fn's own error came back and
  // not one made from it.
  const Sentinel k_stop{ErrorKind::Conflict, "stop here"};
  Status failed = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.exec(ctx_, kInsert, "lost", 1, 0.0, false, Bytes{}, std::nullopt));
    return fail(k_stop);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(k_stop));  // fn's error, unchanged

  // The exception skips both the rollback call and the commit in transaction(); the Tx undoes the
  // insert as it is destroyed during unwinding, and the exception travels on to the caller.
  EXPECT_THROW((void)q_->transaction(ctx_,
                                     [&](const Queries& tx) -> Status {
                                       TRY(tx.exec(ctx_, kInsert, "thrown", 1, 0.0, false, Bytes{},
                                                   std::nullopt));
                                       throw std::runtime_error("boom");
                                     }),
               std::runtime_error);

  auto names = q_->query_all<std::string>(ctx_, "SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"kept"});
  // No connection was left inside a transaction: a new one begins at once.
  EXPECT_TRUE(q_->transaction(ctx_, [](const Queries&) { return ok(); }));
}

TEST_F(QueriesTest, TransactionsNeverNest) {
  bool inner_ran = false;
  Status inner;
  Status outer = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    // tx sits on a connection, not on the pool, so the call is refused before its fn is reached.
    // The outer fn ignores the refusal and returns success, and the outer transaction still
    // commits.
    inner = tx.transaction(ctx_, [&](const Queries&) {
      inner_ran = true;
      return ok();
    });
    return ok();
  });
  EXPECT_TRUE(outer);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "queries do not own a transaction-capable connection");
  EXPECT_FALSE(inner_ran);
}

TEST_F(QueriesTest, TransactionSeesItsOwnWritesAndOthersDoNot) {
  // A reader on the pool beside an open transaction (WAL): it sees the state
  // before the transaction until the commit.
  Status st = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.exec(ctx_, kInsert, "a", 1, 0.0, false, Bytes{}, std::nullopt));
    EXPECT_EQ(*tx.query_one<int64_t>(ctx_, "SELECT count(*) FROM items"), 1);
    // Reads on a second connection while the insert is still uncommitted, so it finds 0 where tx
    // finds 1.
    EXPECT_EQ(count(), 0);
    return ok();
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(count(), 1);
}

TEST_F(QueriesTest, ReadTransactionIsOneSnapshotThatWritersDoNotWaitFor) {
  insert("before");
  std::vector<int64_t> seen;
  Status st = q_->read_transaction(ctx_, [&](const Queries& tx) -> Status {
    // This read must come before the write: a deferred transaction takes its snapshot at its first
    // read, not at BEGIN. Without it the snapshot would start at the later count and include the
    // new row.
    seen.push_back(TRY(tx.query_one<int64_t>(ctx_, "SELECT count(*) FROM items")));
    // A writer on another connection commits while the snapshot is open: it
    // does not wait for it, and the snapshot does not see its row.
    Status written = q_->transaction(ctx_, [&](const Queries& w) -> Status {
      return w.exec(ctx_, kInsert, "during", 1, 0.0, false, Bytes{}, std::nullopt);
    });
    EXPECT_TRUE(written) << written.error().message();
    // Still 1, although the other connection has committed by now; the count after the snapshot
    // ends is 2.
    seen.push_back(TRY(tx.query_one<int64_t>(ctx_, "SELECT count(*) FROM items")));
    return ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 1}));
  EXPECT_EQ(count(), 2);
}

TEST_F(QueriesTest, ReadTransactionAlwaysRollsBack) {
  const Sentinel k_stop{ErrorKind::Conflict, "stop here"};
  for (bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "fn succeeds" : "fn fails");
    Status st = q_->read_transaction(ctx_, [&](const Queries& tx) -> Status {
      // A write is possible in a read transaction but does not last: the rollback follows whether
      // fn succeeds or fails.
      TRY(tx.exec(ctx_, kInsert, "never kept", 1, 0.0, false, Bytes{}, std::nullopt));
      if (!succeed) return fail(k_stop);
      return ok();
    });
    EXPECT_EQ(st.has_value(), succeed);
    if (!succeed) {
      EXPECT_TRUE(st.error().is(k_stop));
    }
    EXPECT_EQ(count(), 0);
  }
  // Inside a transaction it reads that transaction's own rows.
  Status nested = q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    TRY(tx.exec(ctx_, kInsert, "mine", 1, 0.0, false, Bytes{}, std::nullopt));
    // Starts at -1, a value no count can give, so the 1 below also proves that the inner fn ran.
    int64_t n = -1;
    // Called on a tx, it opens nothing new and runs fn on the same connection, which is why the
    // uncommitted row is visible.
    TRY(tx.read_transaction(ctx_, [&](const Queries& r) -> Status {
      n = TRY(r.query_one<int64_t>(ctx_, "SELECT count(*) FROM items"));
      return ok();
    }));
    EXPECT_EQ(n, 1);
    return ok();
  });
  EXPECT_TRUE(nested);
}
TEST_F(QueriesTest, HotStatementsAreNotPreparedAgain) {
  insert("a");
  // The runs follow one another and each returns its connection, so the pool has no reason to open
  // a second.
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(q_->query_one<int64_t>(ctx_, "SELECT id FROM items WHERE name = ?", "a"));
  // A connection reused from the pool keeps its statements.
  EXPECT_EQ(pool_->open_count(), 1u);
  auto stmt = pool_->prepare_context(ctx_, "SELECT id FROM items WHERE name = ?");
  ASSERT_TRUE(stmt);
  // One prepared statement is run three times. The rows object ends with each turn, before the
  // next run begins.
  for (int i = 0; i < 3; ++i) {
    const Arg args[] = {Arg("a")};
    auto rows = stmt->query(ctx_, args);
    ASSERT_TRUE(rows);
    ASSERT_TRUE(*rows->next());
    EXPECT_EQ(rows->row().int64(0), 1);
  }
  // A syntax error shows when the statement is prepared, before anything is run.
  EXPECT_FALSE(pool_->prepare_context(ctx_, "SELEKT nothing"));
}

TEST_F(QueriesTest, MultipleStatementsInOneCallAreRefused) {
  // Had the second statement run, count() below would have no table to read.
  auto st = q_->exec(ctx_, "DELETE FROM items; DROP TABLE items");
  ASSERT_FALSE(st);
  EXPECT_EQ(count(), 0);  // the table is still there
}

TEST_F(QueriesTest, EndOfContextInterruptsARunningStatement) {
  // The recursion has no end condition, so only an interrupt can stop this statement.
  constexpr const char* kForever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  CancelSource deadline(ctx_, 20ms);
  auto r = q_->query_one<int64_t>(deadline.context(), kForever);
  ASSERT_FALSE(r);
  // The caller gets the context's own error, not SQLite's report of an interrupted statement.
  EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().message();
  // The connection is fine for the next statement.
  EXPECT_EQ(count(), 0);

  // A context that has already ended fails even a statement that would finish at once, and
  // cancelling gives a different error from a passed deadline.
  CancelSource gone(ctx_);
  gone.cancel();
  auto before = q_->query_one<int64_t>(gone.context(), "SELECT 1");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(kCanceled));
}

TEST_F(QueriesTest, CloseInterruptsRunningStatementsAndWaitsForThem) {
  constexpr const char* kForever =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  std::promise<Result<int64_t>> result;
  // Runs on another thread because the statement blocks its caller. ctx_ has no deadline and is
  // not cancelled, so close() is what has to end it.
  std::jthread runner([&] { result.set_value(q_->query_one<int64_t>(ctx_, kForever)); });
  // Wait until the statement holds its connection.
  while (pool_->open_count() == pool_->idle_count()) std::this_thread::yield();
  pool_->close();
  // Asked for after close(); the other way round this would wait forever.
  auto r = result.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kClosed)) << r.error().message();
  EXPECT_EQ(pool_->open_count(), 0u);
  // A closed pool opens no new connection: later statements fail with the same error.
  auto after = q_->query_one<int64_t>(ctx_, "SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kClosed));
}

TEST(Pool, UriNameEscapesEverythingButTheSafeBytes) {
  // Slashes are escaped as well, so the whole path stands as one name after file:.
  EXPECT_EQ(uri_file_name("/data/vellum cast;v1,b?x#y\\z/db.sqlite"),
            "file:%2Fdata%2Fvellum%20cast%3Bv1%2Cb%3Fx%23y%5Cz%2Fdb.sqlite");
  EXPECT_EQ(uri_file_name("AZaz09-_.~$&+:=@"), "file:AZaz09-_.~$&+:=@");
  // Escaping goes byte by byte: the two UTF-8 bytes of the accented letter become two escapes. The
  // percent sign is escaped too, or it would be read as the start of one.
  EXPECT_EQ(uri_file_name("\xc3\xa9%"), "file:%C3%A9%25");
}

TEST(Pool, OpensFilesWhoseNamesNeedEscaping) {
  testing::TempDir dir;
  // Unescaped in a URI, the question mark would begin the parameters, the hash the fragment, and
  // %e an escape. The check at the end is that a file of exactly this name exists.
  const std::string path = dir.file("a b?c#d%e;f.db");
  auto pool = open_busy(path, 5s);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE(Queries(**pool).exec(Context(), "CREATE TABLE t (x)"));
  (*pool)->close();
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Pool, OpenErrorsSayWhatFailed) {
  testing::TempDir dir;
  // SQLite creates a missing file but not the folders above it, so this open must fail.
  const std::string missing = dir.file("no/such/folder/x.db");
  auto pool = open_busy(missing, 5s);
  ASSERT_FALSE(pool);
  // The file and the system's reason, not only "unable to open database file".
  EXPECT_TRUE(pool.error().message().starts_with("open database " + missing + ": "))
      << pool.error().message();
  EXPECT_NE(pool.error().message().find("No such file or directory"), std::string::npos)
      << pool.error().message();
  EXPECT_NE(pool.error().sqlite_code(), 0);

  // A file that is not a database opens but fails its first statement.
  const std::string junk = dir.file("junk.db");
  {
    // Long enough to hold whole pages but without SQLite's header. The inner block closes the
    // stream, so the bytes are written out before the pool opens the file.
    std::ofstream f(junk);
    f << std::string(8192, 'x');
  }
  auto bad = open_busy(junk, 5s);
  ASSERT_FALSE(bad);
  // Either step may be the one that notices, so both prefixes are accepted; the reason that
  // follows must be the same.
  EXPECT_TRUE(bad.error().message().starts_with("open database " + junk + ": ") ||
              bad.error().message().starts_with("read database " + junk + ": "))
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("not a database"), std::string::npos);
}

// Errors about the file itself say which file and what to do about it.
TEST(Pool, FileErrorsNameTheFileAndTheWayOut) {
  testing::TempDir dir;
  {
    SCOPED_TRACE("a full database");
    const std::string path = dir.file("full.db");
    auto pool = open_busy(path, 5s);
    ASSERT_TRUE(pool) << pool.error().message();
    Queries q(**pool);
    ASSERT_TRUE(q.exec(Context(), "CREATE TABLE t (x)"));
    // A page cap makes SQLite answer as it does when the disk is full.
    auto cap = (*pool)->query_context(Context(), "PRAGMA max_page_count = 4");
    ASSERT_TRUE(cap);
    ASSERT_TRUE(cap->next());
    // The cap belongs to the connection it was set on. Closing the rows gives that connection
    // back, and the insert below then runs on it.
    cap->close();
    // Fifty blobs of 4000 bytes are 200,000 bytes, far more than four pages can hold.
    auto st = q.exec(Context(),
                     "INSERT INTO t SELECT randomblob(4000) FROM "
                     "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                     "WHERE i < 50) SELECT i FROM n)");
    ASSERT_FALSE(st);
    EXPECT_TRUE(is_disk_full(st.error()));
    EXPECT_NE(st.error().message().find(path + ": database or disk is full; free space"),
              std::string::npos)
        << st.error().message();
    (*pool)->close();
  }
  {
    SCOPED_TRACE("a damaged database");
    const std::string path = dir.file("damaged.db");
    {
      auto pool = open_busy(path, 5s);
      ASSERT_TRUE(pool) << pool.error().message();
      Queries q(**pool);
      ASSERT_TRUE(q.exec(Context(), "CREATE TABLE t (x)"));
      // Twenty blobs of 3000 bytes fit one to a 4096-byte page, so the table reaches well past the
      // pages damaged below.
      ASSERT_TRUE(q.exec(Context(),
                         "INSERT INTO t SELECT randomblob(3000) FROM "
                         "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 20) SELECT i FROM n)"));
      // New rows sit in the write-ahead log until a checkpoint copies them into the database file.
      // Without it the damage would miss them.
      auto cp = (*pool)->query_context(Context(), "PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_TRUE(cp);
      while (*cp->next()) {
      }
      cp->close();
      (*pool)->close();
    }
    // Every page after the schema's is overwritten.
    {
      // Opened for reading as well as writing, because writing alone would empty the file first.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      // Skips the first two 4096-byte pages and overwrites the next four, 16,384 bytes. The header
      // and schema stay readable, so the pool still opens the file and the damage shows only when
      // the table is read.
      f.seekp(4096 * 2);
      const std::string junk(4096 * 4, '\x5a');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto pool = open_busy(path, 5s);
    ASSERT_TRUE(pool) << pool.error().message();
    auto rows = (*pool)->query_context(Context(), "SELECT sum(length(x)) FROM t");
    // The damage may be reported when the query starts or at its first step; st takes the error
    // from whichever it is.
    Status st = rows ? Status(ok()) : Status(fail(rows.error()));
    if (rows) {
      auto n = rows->next();
      if (!n) st = fail(n.error());
      rows->close();
    }
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(path + ": database disk image is malformed"),
              std::string::npos)
        << st.error().message();
    EXPECT_NE(st.error().message().find("restore it from a backup"), std::string::npos);
    (*pool)->close();
  }
}

TEST(Pool, TwoWritersOnOneFileRetryBusyToSuccess) {
  testing::TempDir dir;
  const Context ctx;
  auto first = open_busy(dir.file("shared.db"), 5s);
  ASSERT_TRUE(first);
  // The second writer gives up waiting at once, so its busy error is real and quick.
  auto second = open_busy(dir.file("shared.db"), 1ms);
  ASSERT_TRUE(second);
  Queries q1(**first), q2(**second);
  ASSERT_TRUE(q1.exec(ctx, "CREATE TABLE t (x INTEGER)"));

  // Takes the write lock at BEGIN and holds it until the commit inside the third try.
  auto holder = (*first)->begin(ctx);
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->exec_context(ctx, "INSERT INTO t VALUES (1)"));

  // The waits between tries are recorded on this clock and take no real time.
  testing::FakeClock clock;
  int tries = 0;
  std::vector<bool> busy_seen;
  Status st = retry_busy(
      ctx, 60s,
      [&]() -> Status {
        // Tries one and two meet the lock. The third releases it just before its own transaction
        // begins, so that one succeeds.
        if (++tries == 3) TRY((*holder)->commit());  // the first writer finishes
        Status s = q2.transaction(
            ctx, [&](const Queries& tx) { return tx.exec(ctx, "INSERT INTO t VALUES (2)"); });
        busy_seen.push_back(!s && is_busy(s.error()));
        return s;
      },
      clock);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(busy_seen, (std::vector<bool>{true, true, false}));
  // Two busy tries mean two waits, the second twice the first; no wait follows the success.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{50ms, 100ms}));
  // 1 from the first writer and 2 from the second: the busy tries left no rows behind.
  EXPECT_EQ(*q1.query_one<int64_t>(ctx, "SELECT sum(x) FROM t"), 3);
}

TEST(Value, LooseValuesConvertAsCallersNeed) {
  EXPECT_EQ(Value().to_int64(), std::nullopt);
  EXPECT_EQ(Value(Value::Variant(int64_t{7})).to_int64(), 7);
  // The fraction is cut off, not rounded.
  EXPECT_EQ(Value(Value::Variant(7.9)).to_int64(), 7);
  EXPECT_EQ(Value(Value::Variant(std::string("12"))).to_int64(), 12);
  // The whole text must be a number; a leading 12 is not enough.
  EXPECT_EQ(Value(Value::Variant(std::string("12x"))).to_int64(), std::nullopt);
  // Far beyond the int64_t range of about 9.2e18, so there is no value instead of an overflowed
  // one.
  EXPECT_EQ(Value(Value::Variant(1e300)).to_int64(), std::nullopt);
  EXPECT_EQ(Value(Value::Variant(2.5)).to_text(), "2.5");
  EXPECT_EQ(Value(Value::Variant(int64_t{3})).to_double(), 3.0);
}

}  // namespace
}  // namespace vc::db

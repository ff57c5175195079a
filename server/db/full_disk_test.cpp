// A write the disk did not keep is never reported as made. Outside a
// transaction a statement commits when it reaches its end, and on a full
// disk that commit is where it fails (the log cannot grow): a statement
// with RETURNING has already handed out its row by then, so whatever reads
// it must still see the failure.
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/errors.h"
#include "db/pool.h"
#include "db/queries.h"
#include "db/write_faults.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

struct Written {
  int64_t id = 0;
  std::string x;
  std::optional<double> r;
  Bytes b;
  std::optional<std::string> none;
};
BOOST_DESCRIBE_STRUCT(Written, (), (id, x, r, b, none))

class FullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = open_busy(dir_.file("full.db"), 5s);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
    q_ = std::make_unique<Queries>(*pool_);
    ASSERT_TRUE(q_->exec(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT UNIQUE)"));
    ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO t (id, x) VALUES (1, 'a')"));
  }

  // The table as one text: "1a" while nothing was changed.
  std::string table() {
    auto all = q_->query_one<std::string>(
        ctx_, "SELECT coalesce(group_concat(id || x, ','), '') FROM (SELECT * FROM t ORDER BY id)");
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : "";
  }

  vc::testing::TempDir dir_;
  testing::WriteFaults faults_;  // made before the pool opens its connections
  Context ctx_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Queries> q_;
};

TEST_F(FullDiskTest, EveryWayOfReadingAWritesRowsReportsItsFailedCommit) {
  const std::vector<std::string> writes = {
      "INSERT INTO t (x) VALUES ('b') RETURNING id",
      "UPDATE t SET x = 'z' WHERE id = 1 RETURNING id",
      "DELETE FROM t WHERE id = 1 RETURNING id",
      "INSERT INTO t (x) VALUES ('a') ON CONFLICT (x) DO UPDATE SET x = 'y' RETURNING id",
  };
  using Reader = std::function<Status(const std::string&)>;
  const std::vector<std::pair<std::string, Reader>> readers = {
      {"query_one",
       [&](const std::string& sql) -> Status {
         TRY(q_->query_one<int64_t>(ctx_, sql));
         return ok();
       }},
      {"query_all",
       [&](const std::string& sql) -> Status {
         TRY(q_->query_all<int64_t>(ctx_, sql));
         return ok();
       }},
      {"query_each",
       [&](const std::string& sql) -> Status {
         return q_->query_each<int64_t>(ctx_, sql, [](int64_t) { return ok(); });
       }},
      {"exec", [&](const std::string& sql) -> Status { return q_->exec(ctx_, sql); }},
      {"one row of a raw query, then closed",
       [&](const std::string& sql) -> Status {
         auto rows = TRY(pool_->query_context(ctx_, sql));
         TRY(rows.next());
         rows.close();
         return ok();
       }},
      {"a prepared statement",
       [&](const std::string& sql) -> Status {
         auto st = TRY(pool_->prepare_context(ctx_, sql));
         auto rows = TRY(st.query(ctx_));
         TRY(rows.next());
         return ok();
       }},
      {"query_one in a transaction",
       [&](const std::string& sql) -> Status {
         return q_->transaction(ctx_, [&](const Queries& tx) -> Status {
           TRY(tx.query_one<int64_t>(ctx_, sql));
           return ok();
         });
       }},
  };
  for (const auto& sql : writes) {
    for (const auto& [how, read] : readers) {
      SCOPED_TRACE(how + ": " + sql);
      faults_.arm(true);
      const int failed_before = faults_.failed();
      Status st = read(sql);
      faults_.arm(false);
      ASSERT_GT(faults_.failed(), failed_before) << "the write never reached the disk";
      ASSERT_FALSE(st) << "a write the disk refused was reported as made";
      EXPECT_TRUE(is_disk_full(st.error())) << st.error().message();
      EXPECT_TRUE(st.error().is(ErrorKind::DiskFull)) << st.error().message();
      EXPECT_TRUE(pool_->disk_full());
      EXPECT_EQ(table(), "1a");
    }
  }
  // The next write that commits clears the pool's account of a full disk.
  ASSERT_TRUE(q_->query_one<int64_t>(ctx_, "INSERT INTO t (x) VALUES ('b') RETURNING id"));
  EXPECT_FALSE(pool_->disk_full());
  EXPECT_EQ(table(), "1a,2b");
}

// A full disk stays known until a write really commits: a write that
// changes no row (a sweep that finds nothing to delete) or a transaction
// that only read ends without touching the disk, so it says nothing of the room there and leaves
// the health check's account as it was.
TEST_F(FullDiskTest, TheDiskStaysFullUntilAWriteThatWrotePagesCommits) {
  faults_.arm(true);
  ASSERT_FALSE(q_->exec(ctx_, "INSERT INTO t (x) VALUES ('b')"));
  ASSERT_TRUE(pool_->disk_full());
  const std::vector<std::pair<std::string, std::function<Status()>>> quiet = {
      {"a delete that finds nothing",
       [&] { return q_->exec(ctx_, "DELETE FROM t WHERE id = 99"); }},
      {"an update that finds nothing",
       [&] { return q_->exec(ctx_, "UPDATE t SET x = 'q' WHERE id = 99"); }},
      {"an insert its conflict skips",
       [&] {
         return q_->exec(ctx_, "INSERT INTO t (id, x) VALUES (1, 'a') ON CONFLICT DO NOTHING");
       }},
      {"a RETURNING write that finds nothing",
       [&]() -> Status {
         TRY(q_->query_all<int64_t>(ctx_, "DELETE FROM t WHERE id = 99 RETURNING id"));
         return ok();
       }},
      {"a transaction that changed nothing",
       [&] {
         return q_->transaction(ctx_, [&](const Queries& tx) -> Status {
           return tx.exec(ctx_, "DELETE FROM t WHERE id = 99");
         });
       }},
      {"a read transaction",
       [&]() -> Status {
         auto tx = TRY(pool_->begin_read(ctx_));
         TRY(Queries(*tx).query_one<int64_t>(ctx_, "SELECT count(*) FROM t"));
         return tx->commit();
       }},
  };
  for (bool full : {true, false}) {
    faults_.arm(full);
    for (const auto& [what, run] : quiet) {
      SCOPED_TRACE(std::string(what) + (full ? ", the disk full" : ", room again"));
      const int failed_before = faults_.failed();
      Status st = run();
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(faults_.failed(), failed_before) << "it wrote to the disk";
      EXPECT_TRUE(pool_->disk_full());
    }
  }
  // The next write that wrote pages committed: the disk has room again.
  ASSERT_TRUE(q_->exec(ctx_, "INSERT INTO t (x) VALUES ('b')"));
  EXPECT_FALSE(pool_->disk_full());
  // A transaction's commit that wrote clears it too.
  faults_.arm(true);
  ASSERT_FALSE(q_->exec(ctx_, "INSERT INTO t (x) VALUES ('c')"));
  ASSERT_TRUE(pool_->disk_full());
  faults_.arm(false);
  ASSERT_TRUE(q_->transaction(ctx_, [&](const Queries& tx) -> Status {
    return tx.exec(ctx_, "INSERT INTO t (x) VALUES ('c')");
  }));
  EXPECT_FALSE(pool_->disk_full());
  EXPECT_EQ(table(), "1a,2b,3c");
}

// The rows of a write that committed are all handed out, in order, with
// their columns as they were, after the statement already ran to its end.
TEST_F(FullDiskTest, AWritesRowsAreAllReadAfterItCommitted) {
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE t ADD COLUMN r REAL"));
  ASSERT_TRUE(q_->exec(ctx_, "ALTER TABLE t ADD COLUMN b BLOB"));
  auto rows =
      q_->query_all<Written>(ctx_,
                             "INSERT INTO t (x, r, b) VALUES ('b', 1.5, x'0102'), ('c', NULL, x'') "
                             "RETURNING id, x, r, b, NULL");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, 2);
  EXPECT_EQ((*rows)[0].x, "b");
  EXPECT_EQ((*rows)[0].r, 1.5);
  EXPECT_EQ((*rows)[0].b, (Bytes{1, 2}));
  EXPECT_FALSE((*rows)[0].none);
  EXPECT_EQ((*rows)[1].id, 3);
  EXPECT_EQ((*rows)[1].x, "c");
  EXPECT_FALSE((*rows)[1].r);
  EXPECT_TRUE((*rows)[1].b.empty());
  // The write committed before the first row was read: another connection
  // sees it while this reader still holds its rows.
  auto raw = pool_->query_context(ctx_, "DELETE FROM t WHERE x = 'c' RETURNING x");
  ASSERT_TRUE(raw) << raw.error().message();
  auto seen = Queries(*pool_).query_one<int64_t>(ctx_, "SELECT count(*) FROM t WHERE x = 'c'");
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(*seen, 0);
  auto first = raw->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(raw->row().text(0), "c");
  EXPECT_EQ(raw->row().column_name(0), "x");
  auto end = raw->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vc::db

#include "db/pool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "base/server_wait.h"
#include "db/conn.h"
#include "db/damage.h"
#include "db/errors.h"
#include "db/queries.h"
#include "testing/testing.h"

namespace vc::db {
namespace {

using namespace std::chrono_literals;

// Descriptors of this process open on a file whose name starts with base
// (the database, its WAL and its shared-memory file).
int descriptors_on(const std::string& base) {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    if (std::string_view(target, static_cast<size_t>(len)).starts_with(base)) ++n;
  }
  ::closedir(d);
  return n;
}

// Keeps only whether a call succeeded.
template <class T>
Status outcome(Result<T> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return ok();
}

class BoundedPoolTest : public ::testing::Test {
 protected:
  static constexpr size_t kBound = 4;

  void open(PoolOptions options) {
    options.max_open = kBound;
    auto p = open_busy(path_, 5s, options);
    ASSERT_TRUE(p) << p.error().message();
    pool_ = std::move(*p);
  }
  void SetUp() override { open({}); }

  // Borrows one connection, kept until the result is reset.
  std::optional<Rows> hold_one() {
    auto rows = pool_->query_context(ctx_, "SELECT 1");
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return std::nullopt;
    return std::move(*rows);
  }

  // Borrows every connection the pool may open.
  std::vector<Rows> hold_all() {
    std::vector<Rows> held;
    for (size_t i = 0; i < kBound; ++i) {
      auto rows = pool_->query_context(ctx_, "SELECT 1");
      EXPECT_TRUE(rows) << rows.error().message();
      if (rows) held.push_back(std::move(*rows));
    }
    return held;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("pool.db");
  Context ctx_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(BoundedPoolTest, ManyCallersShareTheBoundedConnections) {
  constexpr int kCallers = 256;
  auto held = hold_all();
  ASSERT_EQ(pool_->open_count(), kBound);
  const int fds_full = descriptors_on(path_);

  // Every caller starts while no connection is free, so each one waits.
  std::atomic<int> failures{0};
  std::latch started(kCallers);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      started.count_down();
      const Arg args[] = {Arg(int64_t{i})};
      auto rows = pool_->query_context(ctx_, "SELECT ?", args);
      if (!rows || !*rows->next() || rows->row().int64(0) != i) ++failures;
    });
  }
  started.wait();
  EXPECT_EQ(pool_->open_count(), kBound);
  held.clear();
  for (auto& t : callers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(pool_->peak_open(), kBound);
  EXPECT_LE(pool_->open_count(), kBound);
  EXPECT_EQ(pool_->idle_count(), pool_->open_count());  // every connection came back
  EXPECT_LE(descriptors_on(path_), fds_full);
}

// With every open connection busy and room for more, a caller first waits
// open_after for one to come back; only then does it open another.
TEST_F(BoundedPoolTest, ACallerTakesABusyConnectionThatComesBackRatherThanOpenAnother) {
  open({.open_after = 1h});
  auto held = hold_one();
  auto second = std::async(std::launch::async, [&] {
    auto rows = pool_->query_context(ctx_, "SELECT 2");
    return rows && *rows->next() && rows->row().int64(0) == 2;
  });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(pool_->open_count(), 1u);  // waiting, not opening
  held.reset();                        // the connection comes back
  EXPECT_TRUE(second.get());
  EXPECT_EQ(pool_->peak_open(), 1u);
}

// A caller that finds kOpenWhenWaiting others already waiting for the busy
// connections opens another at once, however long open_after is.
TEST_F(BoundedPoolTest, ACallerBehindAQueueOfWaitingCallersOpensAnotherAtOnce) {
  open({.open_after = 1h});
  auto held = hold_one();
  const auto ask = [&](int64_t n) {
    return std::async(std::launch::async, [&, n] {
      const Arg args[] = {Arg(n)};
      auto rows = pool_->query_context(ctx_, "SELECT ?", args);
      return rows && *rows->next() && rows->row().int64(0) == n;
    });
  };
  std::vector<std::future<bool>> queued;
  for (size_t i = 0; i < Pool::kOpenWhenWaiting; ++i) {
    queued.push_back(ask(static_cast<int64_t>(i)));
    EXPECT_EQ(queued.back().wait_for(50ms), std::future_status::timeout) << "caller " << i;
  }
  EXPECT_EQ(pool_->open_count(), 1u);  // each of them waits
  auto next = ask(99);
  ASSERT_EQ(next.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(pool_->peak_open(), 2u);
  held.reset();
  for (auto& q : queued) EXPECT_TRUE(q.get());
}

TEST_F(BoundedPoolTest, ACallerOpensAnotherWhenNoneComesBackInTimeOrEndsWithItsContext) {
  open({.open_after = 1ms});
  auto held = hold_one();
  const Status second = std::async(std::launch::async, [&] {
                          return outcome(pool_->query_context(ctx_, "SELECT 2"));
                        }).get();
  EXPECT_TRUE(second) << second.error().message();
  EXPECT_EQ(pool_->open_count(), 2u);

  // A caller waiting for a busy connection gives up when its context ends,
  // however long it would have waited.
  held.reset();
  open({.open_after = 1h});
  auto busy = hold_one();
  CancelSource src(ctx_);
  auto waiting = std::async(
      std::launch::async, [&] { return outcome(pool_->query_context(src.context(), "SELECT 2")); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  src.cancel(Error(ErrorKind::Unavailable, "client left"));
  const Status st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "client left");
  EXPECT_EQ(pool_->open_count(), 1u);
}

TEST_F(BoundedPoolTest, AWaitingCallerEndsWithItsContext) {
  auto held = hold_all();
  struct Case {
    const char* name;
    std::function<Status(const Context&)> call;
  };
  Pool& pool = *pool_;
  const Case cases[] = {
      {"query", [&](const Context& c) { return outcome(pool.query_context(c, "SELECT 1")); }},
      {"exec", [&](const Context& c) { return outcome(pool.exec_context(c, "SELECT 1")); }},
      {"begin", [&](const Context& c) { return outcome(pool.begin(c)); }},
      {"checkout", [&](const Context& c) { return outcome(pool.checkout(c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CancelSource src(ctx_);
      auto result = std::async(std::launch::async, [&] { return c.call(src.context()); });
      src.cancel(Error(ErrorKind::Unavailable, "client left"));
      Status st = result.get();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "client left");
    }
    {
      CancelSource deadline(ctx_, 20ms);
      Status st = c.call(deadline.context());
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(kDeadlineExceeded)) << st.error().message();
    }
  }
  EXPECT_EQ(pool_->open_count(), kBound);
  // The pool still serves once a connection is back.
  held.pop_back();
  EXPECT_TRUE(pool_->ping(ctx_));
}

// A caller waiting for a connection another holds is in a marked wait, so
// the HTTP worker pool does not add threads that would only wait beside it;
// once it has its connection it is out of it.
TEST_F(BoundedPoolTest, ACallerWaitingForAConnectionIsInAServerWait) {
  for (const bool all_borrowed : {false, true}) {
    SCOPED_TRACE(all_borrowed ? "every connection borrowed" : "waiting before it opens another");
    std::vector<Rows> held;
    if (all_borrowed) {
      open({});
      held = hold_all();
    } else {
      open({.open_after = 1h});
      if (auto one = hold_one()) held.push_back(std::move(*one));
    }
    std::atomic<const std::atomic<int>*> waits{nullptr};
    auto second = std::async(std::launch::async, [&] {
      waits = &ServerWait::waits();
      const bool served = static_cast<bool>(pool_->ping(ctx_));
      return served && ServerWait::waits().load() == 0;
    });
    EXPECT_TRUE(testing::eventually([&] {
      const auto* w = waits.load();
      return w && w->load() == 1;
    }));
    held.clear();
    EXPECT_TRUE(second.get());
  }
}

TEST_F(BoundedPoolTest, CloseEndsTheWaitOfCallers) {
  std::promise<Status> waited;
  std::jthread caller;
  {
    auto held = hold_all();
    caller = std::jthread([&] { waited.set_value(pool_->ping(ctx_)); });
    // The caller is now waiting or about to; close waits for the held
    // connections, so give them back from another thread once it started.
    std::jthread closer([&] { pool_->close(); });
    while (!pool_->closed()) std::this_thread::yield();
    held.clear();
  }
  Status st = waited.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kClosed)) << st.error().message();
  EXPECT_EQ(pool_->open_count(), 0u);
}

// The pool of a process part without a database refuses every way in at
// once, as a closed pool does, and never opens a connection.
TEST(ClosedPool, RefusesEveryCheckoutStatementAndTransaction) {
  const auto pool = closed_pool();
  const Context ctx = Context::background();
  EXPECT_TRUE(pool->closed());
  const auto status = [](const auto& r) -> Status {
    if (r) return ok();
    return fail(r.error());
  };
  const std::pair<const char*, Status> tries[] = {
      {"ping", pool->ping(ctx)},
      {"checkout", status(pool->checkout(ctx))},
      {"statement", status(pool->exec_context(ctx, "SELECT 1"))},
      {"transaction", status(pool->begin(ctx))},
      {"read transaction", status(pool->begin_read(ctx))},
  };
  for (const auto& [name, st] : tries) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(kClosed)) << st.error().message();
    EXPECT_EQ(st.error().kind(), ErrorKind::Unavailable);
  }
  EXPECT_EQ(pool->peak_open(), 0u);
}

TEST_F(BoundedPoolTest, IdleConnectionsAreClosedWithTheirDescriptors) {
  pool_.reset();
  open({.idle_timeout = 20ms});
  {
    auto held = hold_all();
    EXPECT_EQ(pool_->open_count(), kBound);
  }
  EXPECT_EQ(pool_->idle_count(), kBound);
  // The reaper runs on its own clock; wait for it. The count drops before the
  // connections close, outside the pool's lock: wait for the files too.
  ASSERT_TRUE(vc::testing::eventually(
      [&] { return pool_->open_count() == 0 && descriptors_on(path_) == 0; }));
  // The next caller opens a connection again.
  EXPECT_TRUE(pool_->ping(ctx_));
  EXPECT_EQ(pool_->open_count(), 1u);
}

// A pool over table t of about 6 MiB of pages: more than an idle
// connection keeps and a lean cache holds, less than the whole cache.
Result<std::unique_ptr<Pool>> pool_with_pages(const testing::TempDir& dir, size_t max_open) {
  auto pool = TRY(open_busy(dir.file("cache.db"), 5s, {.max_open = max_open}));
  const Context ctx;
  TRY(pool->exec_context(ctx, "CREATE TABLE t (b BLOB)"));
  TRY(pool->exec_context(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO t SELECT randomblob(4000) FROM n"));
  return pool;
}

// A cached statement is prepared once per connection: one whose plan read
// a bound value (a LIMIT, a LIKE pattern) would be prepared again at every
// run that binds it, which costs a parse and a plan each time.
TEST(ConnStatements, RunningACachedStatementAgainPreparesItNoMore) {
  testing::TempDir dir;
  auto conn = Conn::open(dir.file("db.sqlite"), 5s, nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(
      (*conn)->exec_script("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT COLLATE NOCASE);"
                           "CREATE INDEX t_b ON t(b);"
                           "INSERT INTO t(b) VALUES ('night'), ('dawn'), ('noon');"));
  const char* statements[] = {
      "SELECT a FROM t ORDER BY a DESC LIMIT ?1",
      "SELECT a FROM t ORDER BY a LIMIT ?1 OFFSET ?2",
      "SELECT a FROM t WHERE b LIKE ?1 ORDER BY b LIMIT 5",
  };
  for (const char* sql : statements) {
    SCOPED_TRACE(sql);
    for (int run = 0; run < 4; ++run) {
      auto st = (*conn)->prepare(sql);
      ASSERT_TRUE(st) << st.error().message();
      sqlite3_stmt* stmt = (*st)->stmt;
      if (std::string_view(sql).find("LIKE") != std::string_view::npos) {
        const std::string pattern = run % 2 ? "n%" : "d%";
        sqlite3_bind_text(stmt, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
      } else {
        for (int i = 1; i <= sqlite3_bind_parameter_count(stmt); ++i)
          sqlite3_bind_int(stmt, i, run + 1);
      }
      int rc = SQLITE_ROW;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      EXPECT_EQ(rc, SQLITE_DONE);
      EXPECT_EQ(sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << "run " << run;
      (*conn)->release(*st);
    }
  }
  EXPECT_EQ((*conn)->prepare_count(), std::size(statements));
}

// A connection given back to the pool keeps at most its share of the page
// cache, however much the statements it ran filled: a full 8 MiB cache on
// every pooled connection is what a burst of requests would leave behind.
// The share is a screen's worth when no other connection is lent, and the
// idle share when one is.
TEST(PoolPageCache, AConnectionGivenBackKeepsOnlyItsShare) {
  testing::TempDir dir;
  auto opened = pool_with_pages(dir, 2);
  ASSERT_TRUE(opened) << opened.error().message();
  Pool& pool = **opened;
  const Context ctx;
  constexpr int64_t kIdle = Conn::kIdlePageCacheBytes;
  constexpr int64_t kAlone = Conn::kAlonePageCacheBytes;
  static_assert(4 * kIdle > kAlone, "a scan fills more than either share");
  const auto lease = [&] {
    auto l = pool.checkout(ctx);
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : Lease();
  };
  struct Case {
    const char* name;
    std::function<Status()> scan;
  };
  const Case cases[] = {
      {"query",
       [&]() -> Status {
         auto rows = TRY(pool.query_row_context(ctx, "SELECT max(b) FROM t"));
         return ok();
       }},
      {"transaction",
       [&]() -> Status {
         auto tx = TRY(pool.begin_read(ctx));
         TRY(tx->exec_context(ctx, "SELECT max(b) FROM t"));
         return tx->commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // While borrowed, the connection's cache holds what a scan read.
      Lease l = lease();
      ASSERT_TRUE(l.conn());
      ASSERT_TRUE(l.conn()->exec_script("SELECT max(b) FROM t"));
      EXPECT_GT(l.conn()->page_cache_bytes(), 4 * kIdle);
    }
    // Given back while no other was lent, it kept a screen's worth of the
    // pages it read last: more than the idle share.
    {
      Lease l = lease();
      ASSERT_TRUE(l.conn());
      EXPECT_LE(l.conn()->page_cache_bytes(), kAlone);
      EXPECT_GT(l.conn()->page_cache_bytes(), kIdle);
    }
    // The same after the pool's own statements and transactions.
    ASSERT_TRUE(c.scan());
    Lease l = lease();
    ASSERT_TRUE(l.conn());
    EXPECT_LE(l.conn()->page_cache_bytes(), kAlone);
    EXPECT_GT(l.conn()->page_cache_bytes(), kIdle);
    EXPECT_EQ(pool.open_count(), 1u);
  }
  // Given back while another is lent (a burst), it keeps only the idle
  // share, whichever of the two comes back first.
  for (const bool scanned_first : {true, false}) {
    SCOPED_TRACE(scanned_first ? "the scanning one back first" : "the other back first");
    Lease scanned = lease();
    Lease beside = lease();
    ASSERT_TRUE(scanned.conn() && beside.conn());
    ASSERT_NE(scanned.conn(), beside.conn());
    Conn* const conn = scanned.conn();
    ASSERT_TRUE(conn->exec_script("SELECT max(b) FROM t"));
    if (!scanned_first) {
      // The other one back first leaves this one alone: it keeps more.
      beside = Lease();
      scanned = Lease();
      Lease again = lease();
      ASSERT_EQ(again.conn(), conn);
      EXPECT_GT(again.conn()->page_cache_bytes(), kIdle);
      continue;
    }
    scanned = Lease();
    Lease again = lease();
    ASSERT_EQ(again.conn(), conn);
    EXPECT_LE(again.conn()->page_cache_bytes(), kIdle);
    EXPECT_GT(again.conn()->page_cache_bytes(), 0);  // the pages read last
  }
}

}  // namespace
}  // namespace vc::db

namespace vc::db {
namespace {

// Connections lent while another is busy read with a lean page cache, so a
// burst of requests does not fill a whole cache on each; one that already
// holds more keeps its pages up to its idle share, and one lent alone reads
// with the whole cache again. A one-pass read is lean even alone.
TEST(PoolPageCache, ConnectionsLentWhileOthersAreBusyOrForOnePassReadWithALeanCache) {
  testing::TempDir dir;
  auto opened = pool_with_pages(dir, 5);
  ASSERT_TRUE(opened) << opened.error().message();
  Pool& pool = **opened;
  const Context ctx;
  constexpr int64_t kWhole = int64_t{4} * Conn::kIdlePageCacheBytes;
  constexpr int64_t kLean = Conn::kLeanPageCacheBytes;
  const auto scan = [](Lease& lease) {
    EXPECT_TRUE(lease.conn()->exec_script("SELECT max(b) FROM t"));
    return lease.conn()->page_cache_bytes();
  };
  const auto lease = [&](const Context& c) {
    auto l = pool.checkout(c);
    EXPECT_TRUE(l) << l.error().message();
    return l ? std::move(*l) : Lease();
  };
  // A write transaction begun under c has the whole cache.
  const auto expect_whole_write = [&](const Context& c) {
    auto tx = pool.begin(c);
    ASSERT_TRUE(tx) << tx.error().message();
    {
      auto limit = (*tx)->query_row_context(c, "PRAGMA cache_size");
      ASSERT_TRUE(limit) << limit.error().message();
      EXPECT_EQ(limit->row().int64(0), -Conn::kPageCacheKiB);
    }
    EXPECT_TRUE((*tx)->commit());
  };
  static_assert(Pool::kWholePageCacheLeases == 1, "the leases below are lent past the whole ones");
  {
    Lease alone = lease(ctx);
    ASSERT_TRUE(alone.conn());
    EXPECT_GT(scan(alone), kWhole);
    // A new connection lent beside it holds nothing yet: lean.
    Lease beside = lease(ctx);
    ASSERT_TRUE(beside.conn());
    EXPECT_EQ(beside.conn()->page_cache_limit_kib(), Conn::kLeanPageCacheKiB);
    const int64_t lean = scan(beside);
    EXPECT_LE(lean, kLean);
    EXPECT_GT(lean, 0);
    // The first comes back cut to its idle share and is lent again while
    // the second is busy: lean, but it keeps what it holds.
    Conn* const first = alone.conn();
    alone = Lease();
    Lease kept = lease(ctx);
    ASSERT_EQ(kept.conn(), first);
    EXPECT_EQ(kept.conn()->page_cache_limit_kib(), Conn::kIdlePageCacheKiB);
    const int64_t held = scan(kept);
    EXPECT_GT(held, kLean);
    EXPECT_LE(held, Conn::kIdlePageCacheBytes);
    // A write transaction keeps its changed pages until it commits: it has
    // the whole cache however many are busy.
    expect_whole_write(ctx);
  }
  // Every connection is idle again: one lent alone reads with the whole
  // cache.
  {
    Lease alone = lease(ctx);
    ASSERT_TRUE(alone.conn());
    EXPECT_EQ(alone.conn()->page_cache_limit_kib(), Conn::kPageCacheKiB);
    EXPECT_GT(scan(alone), kWhole);
  }
  // A read that passes over whole tables once is lent lean even alone, and
  // keeps none of the pages the connection held; a write transaction under
  // it still has the whole cache.
  const Context one_pass = one_pass_reads(ctx);
  {
    Lease once = lease(one_pass);
    ASSERT_TRUE(once.conn());
    EXPECT_EQ(once.conn()->page_cache_limit_kib(), Conn::kLeanPageCacheKiB);
    EXPECT_LE(scan(once), kLean);
  }
  expect_whole_write(one_pass);
}

// SQLite ends a transaction by itself after some failures (a full disk, an
// I/O error, an interrupt); the statements after it must not each commit on
// their own.
TEST(TxLeftBySqlite, LaterStatementsAndCommitAreRefused) {
  testing::TempDir dir;
  auto pool = open_busy(dir.file("tx.db"), std::chrono::seconds(5));
  ASSERT_TRUE(pool) << pool.error().message();
  Context ctx;
  ASSERT_TRUE((*pool)->exec_context(ctx, "CREATE TABLE t (x)"));
  auto tx = (*pool)->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE((*tx)->exec_context(ctx, "INSERT INTO t VALUES (1)"));
  // Stands for SQLite's own rollback: the connection leaves the transaction.
  ASSERT_TRUE((*tx)->exec_context(ctx, "ROLLBACK"));
  auto after = (*tx)->exec_context(ctx, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kTxLeft)) << after.error().message();
  auto commit = (*tx)->commit();
  ASSERT_FALSE(commit);
  EXPECT_TRUE(commit.error().is(kTxLeft));
  auto rows = (*pool)->query_row_context(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->row().int64(0), 0);
}

// A run of statements on one connection takes it at its first statement and
// gives it back at its end; each statement commits on its own, so another
// connection sees a write before the run ends. A temporary table, which only
// its own connection sees, shows every statement met the same one.
TEST(OneConnection, TakesOneConnectionAtItsFirstStatementAndGivesItBackAtItsEnd) {
  testing::TempDir dir;
  auto opened = open_busy(dir.file("one.db"), 5s, {.max_open = 2});
  ASSERT_TRUE(opened) << opened.error().message();
  Pool& pool = **opened;
  const Context ctx;
  ASSERT_TRUE(pool.exec_context(ctx, "CREATE TABLE t (x)"));
  const Queries q(pool);
  Status run = q.one_connection(ctx, [&](const Queries& one) -> Status {
    EXPECT_EQ(pool.idle_count(), 1u) << "taken before its first statement";
    TRY(one.db().exec_context(ctx, "CREATE TEMP TABLE mine (x)"));
    EXPECT_EQ(pool.idle_count(), 0u);
    TRY(one.db().exec_context(ctx, "INSERT INTO temp.mine VALUES (1)"));
    TRY(one.db().exec_context(ctx, "INSERT INTO t VALUES (1)"));
    // Another connection sees the committed row, and not the temporary table.
    auto seen = TRY(pool.query_row_context(ctx, "SELECT count(*) FROM t"));
    EXPECT_EQ(seen.row().int64(0), 1);
    seen.close();
    EXPECT_FALSE(pool.exec_context(ctx, "SELECT x FROM temp.mine"));
    // Asked again on the same run, it runs on the connection it holds.
    TRY(one.one_connection(ctx, [&](const Queries& inner) -> Status {
      auto rows = TRY(inner.db().query_row_context(ctx, "SELECT count(*) FROM temp.mine"));
      EXPECT_EQ(rows.row().int64(0), 1);
      return ok();
    }));
    EXPECT_EQ(pool.open_count(), 2u);
    return ok();
  });
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(pool.idle_count(), 2u);

  // A run whose statement fails gives back the connection it took.
  run = q.one_connection(ctx, [&](const Queries& one) -> Status {
    TRY(one.db().exec_context(ctx, "SELECT x FROM missing"));
    return ok();
  });
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().message().find("missing"), std::string::npos) << run.error().message();
  EXPECT_EQ(pool.idle_count(), 2u);
}

}  // namespace
}  // namespace vc::db

namespace vc::db {
namespace {

// A writer beside a long transaction: the pool's busy wait gives up while
// the other transaction still holds the database, and the writer is then
// tried once more, from its start, instead of failing at once. The
// writer's connection waits through a handler of the test's own, so the
// first wait gives up at a known moment and the long transaction ends only
// once the retry has begun: no timing decides the outcome.
TEST(BusyWrites, AWriterLockedOutPastItsWaitIsTriedOnceMore) {
  vc::testing::TempDir dir;
  auto writer =
      open_busy(dir.file("busy.db"), 5s, {.max_open = 1, .idle_timeout = Duration::zero()});
  ASSERT_TRUE(writer) << writer.error().message();
  auto holder = open_busy(dir.file("busy.db"), 5s);
  ASSERT_TRUE(holder) << holder.error().message();
  Context ctx;
  Queries q(**writer);
  ASSERT_TRUE(q.exec(ctx, "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)"));

  // How the writer's connection waits: episode n's first call has count 0.
  struct Waits {
    int episodes = 0;
    bool give_up_always = false;
    std::promise<void> retried;
    bool told = false;
  };
  Waits waits;
  {
    auto lease = (*writer)->checkout(ctx);
    ASSERT_TRUE(lease) << lease.error().message();
    sqlite3_busy_handler(
        lease->conn()->handle(),
        [](void* p, int count) -> int {
          auto& w = *static_cast<Waits*>(p);
          if (count == 0) ++w.episodes;
          // The first wait (or every one) gives up: the pool's busy wait ran out.
          if (w.episodes == 1 || w.give_up_always) return 0;
          if (!w.told) {
            w.told = true;
            w.retried.set_value();  // the long transaction may end now
          }
          if (count > 60000) return 0;  // a minute: the holder never let go
          std::this_thread::sleep_for(1ms);
          return 1;
        },
        &waits);
  }

  struct Case {
    std::string name;
    std::function<Status()> write;
  };
  const std::vector<Case> cases = {
      {"a write with RETURNING",
       [&]() -> Status {
         TRY(q.query_one<int64_t>(ctx, "INSERT INTO t (x) VALUES (1) RETURNING id"));
         return ok();
       }},
      {"a plain write", [&]() -> Status { return q.exec(ctx, "INSERT INTO t (x) VALUES (2)"); }},
      {"a transaction's begin",
       [&]() -> Status {
         return q.transaction(ctx, [&](const Queries& tx) -> Status {
           return tx.exec(ctx, "INSERT INTO t (x) VALUES (3)");
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits.episodes = 0;
    waits.told = false;
    waits.retried = std::promise<void>();
    std::future<void> retried = waits.retried.get_future();
    std::promise<void> held;
    std::future<void> holding = held.get_future();
    std::thread long_tx([&] {
      auto tx = (*holder)->begin(ctx);
      ASSERT_TRUE(tx) << tx.error().message();
      held.set_value();
      retried.wait();
      EXPECT_TRUE((*tx)->commit());
    });
    holding.wait();
    Status st = c.write();
    // A writer that gave up without trying again never told the long
    // transaction to end: it ends now, so the failure shows instead of a wait.
    if (!waits.told) {
      waits.told = true;
      waits.retried.set_value();
    }
    long_tx.join();
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(waits.episodes, 2);
  }
  auto n = q.query_one<int64_t>(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);

  // Still locked at the retry: the writer fails as busy after exactly one
  // more try, and nothing was written.
  waits.give_up_always = true;
  auto tx = (*holder)->begin(ctx);
  ASSERT_TRUE(tx) << tx.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", still locked");
    waits.episodes = 0;
    Status st = c.write();
    ASSERT_FALSE(st);
    EXPECT_TRUE(is_busy(st.error())) << st.error().message();
    EXPECT_TRUE(st.error().is(ErrorKind::Busy));
    EXPECT_EQ(waits.episodes, 2);
  }
  ASSERT_TRUE((*tx)->rollback());
  n = q.query_one<int64_t>(ctx, "SELECT count(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
}

// Every byte of a file.
std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A damaged page is found by the check and by any statement that
// meets it, is kept as the file's damage, and the file is left as it is:
// neither the check nor the failed reads write a byte of it.
TEST(PoolDamage, ADamagedPageIsFoundByTheCheckAndByStatementsAndTheFileIsKept) {
  struct Case {
    const char* name;
    const char* damaged;  // the table or index whose root page is overwritten; "" none
    bool check;           // the pool's check runs before the statements
    const char* read;     // a statement that reads the damaged part (or any, when none)
  };
  const Case cases[] = {
      {"an intact database", "", true, "SELECT count(*) FROM films"},
      {"a table's page, found by the check", "films", true, "SELECT sum(length(x)) FROM films"},
      {"a table's page, found by a statement", "films", false, "SELECT sum(length(x)) FROM films"},
      {"an index's page, which only the check reads", "tags_by_name", true,
       "SELECT count(*) FROM films"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.file("vellumcast.db");
    int64_t page = 0;
    {
      auto pool = open_busy(path, 5s);
      ASSERT_TRUE(pool) << pool.error().message();
      Queries q(**pool);
      ASSERT_TRUE(q.exec(Context(), "CREATE TABLE films (x)"));
      ASSERT_TRUE(q.exec(Context(), "CREATE TABLE tags (name TEXT)"));
      ASSERT_TRUE(q.exec(Context(), "CREATE INDEX tags_by_name ON tags (name)"));
      ASSERT_TRUE(q.exec(Context(),
                         "INSERT INTO films SELECT randomblob(3000) FROM "
                         "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 20) SELECT i FROM n)"));
      ASSERT_TRUE(q.exec(Context(),
                         "INSERT INTO tags SELECT hex(randomblob(40)) FROM "
                         "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                         "WHERE i < 200) SELECT i FROM n)"));
      if (*c.damaged) {
        const Arg name[] = {c.damaged};
        auto root = (*pool)->query_row_context(
            Context(), "SELECT rootpage FROM sqlite_schema WHERE name = ?", name);
        ASSERT_TRUE(root) << root.error().message();
        page = root->row().int64(0);
      }
      auto cp = (*pool)->query_context(Context(), "PRAGMA wal_checkpoint(TRUNCATE)");
      ASSERT_TRUE(cp);
      while (*cp->next()) {
      }
      cp->close();
      (*pool)->close();
    }
    if (page > 1) {
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((page - 1) * 4096);
      const std::string junk(4096, '\xa5');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    const std::string before = file_bytes(path);

    auto pool = open_busy(path, 5s);
    ASSERT_TRUE(pool) << pool.error().message();
    EXPECT_TRUE(damage_of(**pool).empty());
    EXPECT_EQ(damage_of(**pool), "");
    if (c.check) {
      Status st = check_pages(Context(), **pool);
      EXPECT_EQ(st.has_value(), page == 0) << (st ? "" : st.error().message());
      if (!st) {
        EXPECT_TRUE(is_damaged(st.error()));
        EXPECT_EQ(st.error().kind(), ErrorKind::Internal);
        EXPECT_TRUE(st.error().message().starts_with(path + ": ")) << st.error().message();
        EXPECT_TRUE(
            st.error().message().ends_with("; the file is damaged; restore it from a backup"))
            << st.error().message();
      }
      EXPECT_EQ(!damage_of(**pool).empty(), page != 0);
    }
    auto rows = (*pool)->query_context(Context(), c.read);
    Status read = rows ? Status(ok()) : Status(fail(rows.error()));
    if (rows) {
      if (auto n = rows->next(); !n) read = fail(n.error());
      rows->close();
    }
    const bool read_fails = page != 0 && std::string_view(c.damaged) == "films";
    EXPECT_EQ(read.has_value(), !read_fails) << (read ? "" : read.error().message());
    if (!read) {
      EXPECT_TRUE(is_damaged(read.error())) << read.error().message();
    }
    EXPECT_EQ(!damage_of(**pool).empty(), page != 0);
    EXPECT_EQ(damage_of(**pool), page != 0 ? "database disk image is malformed" : "");
    (*pool)->close();
    if (page != 0) EXPECT_EQ(file_bytes(path), before);
  }
}

}  // namespace
}  // namespace vc::db

// The connection pool and the DBTX interface that the query object runs on.
//
//   auto pool = TRY(db::open_busy(cfg.layout().database(), 5s));
//   TRY(db::migrate(ctx, *pool));
//   db::Queries q(*pool);            // shared by every service
//   ...
//   pool->close();                   // at shutdown, after the users stopped
//
// Every connection runs with busy_timeout, journal_mode WAL, foreign_keys on
// and synchronous NORMAL, set in that order when it opens; every transaction
// the pool begins is BEGIN IMMEDIATE, so a second writer waits at its begin.
// At most max_open connections exist at once (WAL lets them all read while
// one writes); a caller that finds none free waits for one under its
// Context, so the descriptors the pool holds stay bounded under any load.
// A caller that finds every open connection busy waits open_after for one
// to come back before it opens another: a statement usually ends sooner
// than a new connection has read the schema.
// Connections are reused most-recent first; those left idle longer than
// idle_timeout are closed, so a pool at rest holds no descriptors. Each connection caches its
// prepared statements, so a hot statement is prepared once per connection.
//
// A caller must not hold a lease (a Rows, Stmt or Tx) while asking the pool
// for another on the same thread: with every connection held that way the
// callers wait for each other until their contexts end.
//
// Tests open a file in a testing::TempDir: ":memory:" would give every pooled
// connection a database of its own.
//
// Most code never touches DBTX directly: it calls the named statements of
// Queries (queries.h). DBTX's four operations are the layer below them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/worker.h"
#include "db/change_counters.h"
#include "db/value.h"

namespace vc::db {

class Conn;  // one SQLite connection with its statement cache (conn.h, internal)
class Pool;
struct CachedStatement;

// A connection borrowed for the length of one statement or transaction;
// given back to its pool when destroyed (a transaction lends its connection
// without giving it back).
class Lease {
 public:
  Lease() = default;
  Lease(Conn* conn, Pool* owner) : conn_(conn), owner_(owner) {}
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  Conn* conn() const { return conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void reset();

 private:
  Conn* conn_ = nullptr;
  Pool* owner_ = nullptr;  // null when the lease does not give the connection back
};

enum class ColumnType { Null, Int, Real, Text, Blob };

// The current row of a Rows; valid until the next call of next().
class Row {
 public:
  int column_count() const;
  std::string_view column_name(int i) const;
  ColumnType type(int i) const;
  int64_t int64(int i) const;
  double real(int i) const;
  std::string_view text(int i) const;
  std::span<const uint8_t> blob(int i) const;
  Value value(int i) const;

 private:
  friend class Rows;
  friend class DBTX;
  CachedStatement* stmt_ = nullptr;
  // The row's values when its statement already ran to its end (a write).
  const std::vector<Value>* held_ = nullptr;
};

// A running query. Read with next() until it yields false; an error from
// stepping is returned from next(). A statement that writes (an INSERT,
// UPDATE or DELETE with RETURNING) has already run to its end, commit
// included, when its Rows is made: a failed commit fails the query, and
// next() hands out the rows it kept. The statement is reset and the
// connection given back when the Rows is destroyed or closed.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  Result<bool> next();
  const Row& row() const { return row_; }
  // Ends the statement early and gives the connection back.
  void close();

 private:
  friend class DBTX;
  Rows() = default;
  struct State;
  std::unique_ptr<State> state_;
  Row row_;
};

// A statement prepared on one connection, which it holds until destroyed;
// run it as often as needed. Keep it short-lived: it keeps a connection.
class Stmt {
 public:
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept = default;

  Result<int64_t> exec(const Context& ctx, Args args = {});
  Result<Rows> query(const Context& ctx, Args args = {});

 private:
  friend class DBTX;
  Stmt(Lease lease, std::string sql) : lease_(std::move(lease)), sql_(std::move(sql)) {}
  Lease lease_;
  std::string sql_;
};

// The pool or one open transaction: where statements run.
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs a statement that yields no rows; returns the number of rows changed.
  Result<int64_t> exec_context(const Context& ctx, std::string_view sql, Args args = {});
  // Prepares sql on one connection (or checks it against the statement cache).
  Result<Stmt> prepare_context(const Context& ctx, std::string_view sql);
  // Runs a query; read its rows with next().
  Result<Rows> query_context(const Context& ctx, std::string_view sql, Args args = {});
  // Runs a query positioned on its first row; kNoRows when there is none.
  Result<Rows> query_row_context(const Context& ctx, std::string_view sql, Args args = {});

  // The pool itself, or null for a transaction (which cannot begin another).
  virtual Pool* pool() { return nullptr; }

 protected:
  // A connection for one statement: the pool's next idle one, or the
  // transaction's own.
  virtual Result<Lease> acquire(const Context& ctx) = 0;
  // Prepares (or takes from the cache), binds and starts sql on the lease's connection.
  static Result<Rows> run(const Context& ctx, Lease lease, std::string_view sql, Args args);
  // Runs sql on the lease's connection to its end.
  static Status run_all(const Context& ctx, Conn* conn, std::string_view sql);

 private:
  friend class Stmt;
};

// What a transaction answers once SQLite has rolled it back by itself (after
// a full disk, an I/O error, an interrupt): every later statement and the
// commit, so the work fails whole instead of committing piece by piece.
extern const Sentinel kTxLeft;

// One open transaction, holding its connection until commit or rollback.
// Destroying it while still open rolls it back. Like its connection, it is
// used by one thread at a time.
class Tx final : public DBTX {
 public:
  ~Tx() override;
  Status commit();
  Status rollback();
  bool open() const { return open_; }

 protected:
  Result<Lease> acquire(const Context& ctx) override;

 private:
  friend class Pool;
  Tx(Lease lease, int64_t pages_at_begin)
      : lease_(std::move(lease)), pages_at_begin_(pages_at_begin) {}
  Lease lease_;
  // The pages the connection had written at BEGIN: a commit after which the
  // count is the same wrote nothing.
  int64_t pages_at_begin_ = 0;
  bool open_ = true;
};

// Statements run one after another on one pooled connection, taken at the
// first of them and given back when this ends; each commits on its own, as
// on the pool. For work that runs several short statements in a row, so it
// meets the pool's lock once instead of at each, and holds no connection
// before its first statement. While it holds the connection the pool's rule
// stands: ask the pool for no other one on the same thread. Used by one
// thread at a time.
class OneConnection final : public DBTX {
 public:
  explicit OneConnection(Pool& pool) : pool_(pool) {}

 protected:
  Result<Lease> acquire(const Context& ctx) override;

 private:
  Pool& pool_;
  Lease lease_;
};

struct PoolOptions {
  // The most connections open at once; 0: kDefaultMaxOpen.
  size_t max_open = 0;
  // An idle connection is closed after this long unused (0: never).
  Duration idle_timeout = std::chrono::seconds(5);
  // How long a caller waits for a busy connection to come back before it
  // opens another (0: it opens at once). Opening one reads the schema into
  // it, a millisecond or more and half a megabyte the connection keeps
  // until it closes; a burst of short statements needs few connections.
  // A caller that finds Pool::kOpenWhenWaiting others already waiting opens
  // one at once.
  Duration open_after = std::chrono::milliseconds(1);
};

class Pool final : public DBTX {
 public:
  // Enough for every core to run a statement with a few more waiting on
  // the disk; more only adds descriptors and page caches.
  static constexpr size_t kDefaultMaxOpen = 16;
  // How many busy connections (the one lent among them) read with the whole
  // page cache; those lent past them, and those lent for one_pass_reads, get
  // Conn::kLeanPageCacheKiB, unless they begin a write transaction. A
  // connection lent lean that already holds more keeps its pages up to
  // Conn::kIdlePageCacheKiB: its next statements mostly read them again.
  static constexpr size_t kWholePageCacheLeases = 1;
  // A caller that finds every open connection busy and this many callers
  // already waiting opens another at once instead of waiting open_after: a
  // queue that long is steady load, which would otherwise keep the pool at
  // the size its first burst left, with its callers taking turns on too few
  // connections. A browser's six requests at once queue this deep only
  // until they have opened a few connections.
  static constexpr size_t kOpenWhenWaiting = 3;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() override;  // closes

  Pool* pool() override { return this; }
  // A connection kept for one caller until the lease ends, for work that must
  // stay on one connection (the migration runner switches pragmas on it).
  Result<Lease> checkout(const Context& ctx) { return acquire(ctx); }
  // Runs a trivial statement on a pooled connection.
  Status ping(const Context& ctx);
  // BEGIN IMMEDIATE on a connection of its own.
  Result<std::unique_ptr<Tx>> begin(const Context& ctx);
  // BEGIN DEFERRED on a connection of its own: a read snapshot that takes
  // the write lock only if something in it writes, so writers go on while
  // it reads.
  Result<std::unique_ptr<Tx>> begin_read(const Context& ctx);
  // Stops new checkouts (they fail with kClosed, and so do callers waiting
  // for a connection), interrupts running statements, waits until every
  // borrowed connection is back, then closes them all. Safe to call more
  // than once; never call it while holding a Rows, Stmt or Tx of this pool
  // on the same thread (it would wait for it).
  void close();
  bool closed() const;

  size_t idle_count() const;
  size_t open_count() const;  // idle plus borrowed
  size_t max_open() const { return max_open_; }
  // The most connections that were open at once since the pool opened.
  size_t peak_open() const;
  const std::string& uri() const { return uri_; }
  // The per-table change counters of the writes through this pool.
  const ChangeCounters& changes() const { return changes_; }
  // Whether the last write that ended through this pool failed for a full
  // disk; the next write that commits clears it.
  bool disk_full() const { return full_.load(std::memory_order_relaxed); }
  // SQLite's code for the first damage any statement of this pool met in
  // its file (db/damage.h); 0 while none.
  int damage_code() const { return damage_.load(std::memory_order_relaxed); }

 protected:
  Result<Lease> acquire(const Context& ctx) override;

 private:
  friend class Lease;
  friend Result<std::unique_ptr<Pool>> open_busy(std::string_view path, Duration busy_timeout,
                                                 PoolOptions options);
  friend std::unique_ptr<Pool> closed_pool();
  Pool(std::string uri, Duration busy_timeout, PoolOptions options);
  Result<std::unique_ptr<Conn>> open_conn();
  // What a lease is for, which sets the page cache it may fill.
  enum class Use { Read, Write };
  // acquire's work: a connection for use, waiting under ctx for one.
  Result<Lease> lease_for(const Context& ctx, Use use);
  // mu_, taken inside a vc::ServerWait.
  std::unique_lock<std::mutex> lock_marked();
  void lock_marked(std::unique_lock<std::mutex>& lock);
  // Outside the lock: sets the page cache conn may fill, busy connections
  // counting it, and makes its lease.
  Lease lend(Conn* conn, size_t busy, Use use, bool one_pass);
  void release(Conn* conn);
  // With mu_ held: moves an idle connection to in_use_ and returns it, or
  // reserves room to open one (may_open); null and may_open false when
  // neither is possible now.
  Conn* try_take(bool& may_open);
  // Closes connections idle longer than the idle timeout, until stopped.
  void reap_idle(const Context& ctx);

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };

  const std::string uri_;
  const Duration busy_timeout_;
  const size_t max_open_;
  const Duration idle_timeout_;
  const Duration open_after_;
  mutable std::mutex mu_;
  std::condition_variable returned_;           // a borrowed connection came back (for close)
  std::condition_variable available_;          // a connection or room for one is free
  std::vector<Idle> idle_;                     // guarded by mu_; most recently used last
  std::vector<std::unique_ptr<Conn>> in_use_;  // guarded by mu_
  std::atomic<size_t> lent_{0};                // in_use_'s size, read outside mu_
  size_t opening_ = 0;                         // guarded by mu_; being opened outside the lock
  size_t waiting_ = 0;                         // guarded by mu_; callers waiting for a connection
  size_t peak_ = 0;                            // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::atomic<bool> closing_{false};           // read by running statements
  std::atomic<bool> full_{false};              // set and cleared by running statements
  std::atomic<int> damage_{0};                 // set once by running statements
  ChangeCounters changes_;
  std::condition_variable reap_wake_;
  Worker reaper_;  // last: started once the members above exist; joined by close()
};

// Opens the pool for the database file at path and pings it; a new file is
// made owner-only (0600). Errors name the file: "open database <path>: …"
// when it cannot open, "read database <path>: …" when the first connection
// fails (the pool is closed again). Does not migrate.
Result<std::unique_ptr<Pool>> open_busy(std::string_view path, Duration busy_timeout,
                                        PoolOptions options = {});

// A pool over no database, closed from the start: every checkout, statement
// and transaction fails at once with kClosed, and no file is touched. For a
// process part that runs without a database (the API's document alone).
std::unique_ptr<Pool> closed_pool();

// Marks reads that pass over whole tables once, as the catalogue's snapshot
// builds do: a connection lent under the returned context reads with the
// lean page cache however few others are busy, since none of its pages is
// read again, and such a read leaves no cache full of pages behind it. A
// write transaction still has the whole cache.
Context one_pass_reads(const Context& ctx);

// "file:" and the path percent-escaped as one URI path segment (every byte but
// ASCII letters, digits and -_.~$&+:=@ becomes %XX, upper-case hex).
std::string uri_file_name(std::string_view path);

}  // namespace vc::db

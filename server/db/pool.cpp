#include "db/pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <malloc.h>

#include <cerrno>

#include <algorithm>
#include <cstddef>

#include "base/server_wait.h"
#include "db/conn.h"
#include "db/errors.h"

namespace vc::db {

// ---- Lease -----------------------------------------------------------------

Lease::Lease(Lease&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), owner_(std::exchange(other.owner_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    conn_ = std::exchange(other.conn_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

Lease::~Lease() {
  reset();
}

void Lease::reset() {
  Conn* c = std::exchange(conn_, nullptr);
  Pool* p = std::exchange(owner_, nullptr);
  if (c && p) p->release(c);
}

// ---- Row -------------------------------------------------------------------

int Row::column_count() const {
  if (held_) return static_cast<int>(held_->size());
  return sqlite3_column_count(stmt_->stmt);
}

std::string_view Row::column_name(int i) const {
  // A held row's statement has run to its end, but its names stay.
  const char* n = sqlite3_column_name(stmt_->stmt, i);
  return n ? n : "";
}

ColumnType Row::type(int i) const {
  if (held_) {
    const Value& v = (*held_)[static_cast<size_t>(i)];
    return v.is_int()    ? ColumnType::Int
           : v.is_real() ? ColumnType::Real
           : v.is_text() ? ColumnType::Text
           : v.is_blob() ? ColumnType::Blob
                         : ColumnType::Null;
  }
  switch (sqlite3_column_type(stmt_->stmt, i)) {
    case SQLITE_INTEGER:
      return ColumnType::Int;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

int64_t Row::int64(int i) const {
  if (held_) return (*held_)[static_cast<size_t>(i)].to_int64().value_or(0);
  return sqlite3_column_int64(stmt_->stmt, i);
}
double Row::real(int i) const {
  if (held_) return (*held_)[static_cast<size_t>(i)].to_double().value_or(0);
  return sqlite3_column_double(stmt_->stmt, i);
}

std::string_view Row::text(int i) const {
  if (held_) {
    const auto* t = std::get_if<std::string>(&(*held_)[static_cast<size_t>(i)].get());
    return t ? std::string_view(*t) : std::string_view();
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_->stmt, i));
  const int n = sqlite3_column_bytes(stmt_->stmt, i);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

std::span<const uint8_t> Row::blob(int i) const {
  if (held_) {
    const auto* b = std::get_if<Bytes>(&(*held_)[static_cast<size_t>(i)].get());
    return b ? std::span<const uint8_t>(b->data(), b->size()) : std::span<const uint8_t>();
  }
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_->stmt, i));
  const int n = sqlite3_column_bytes(stmt_->stmt, i);
  return p ? std::span<const uint8_t>(p, static_cast<size_t>(n)) : std::span<const uint8_t>();
}

Value Row::value(int i) const {
  if (held_) return (*held_)[static_cast<size_t>(i)];
  switch (type(i)) {
    case ColumnType::Int:
      return Value(Value::Variant(int64(i)));
    case ColumnType::Real:
      return Value(Value::Variant(real(i)));
    case ColumnType::Text:
      return Value(Value::Variant(std::string(text(i))));
    case ColumnType::Blob: {
      auto b = blob(i);
      return Value(Value::Variant(Bytes(b.begin(), b.end())));
    }
    case ColumnType::Null:
      break;
  }
  return Value();
}

// ---- Rows ------------------------------------------------------------------

namespace {
// The pages the connection has written to its database or log so far (the
// count wraps; only a change of it is read).
int64_t pages_written(sqlite3* db) {
  int now = 0, most = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &now, &most, 0);
  return now;
}
}  // namespace

struct Rows::State {
  Lease lease;
  CachedStatement* stmt = nullptr;
  Context ctx;
  Context::Callback on_done;
  bool finished = false;
  // A statement that writes is run to its end before its first row is
  // handed out (run_writes_to_end): its rows are held here, in order.
  bool held = false;
  std::vector<std::vector<Value>> held_rows;
  size_t next_held = 0;
  // The pages the connection had written as the statement began: a write
  // that reached its end outside a transaction without writing one (it
  // changed nothing, or set what was there) says nothing of whether the disk
  // has room again.
  int64_t pages_before = 0;

  // One step of the statement: true for a row, false at its end, or the
  // error that stopped it.
  Result<bool> step();
  // Steps a writing statement to its end, keeping its rows.
  Status run_writes_to_end();

  ~State() {
    // Unhook the interrupt first, so it cannot reach the connection once the
    // statement is back in the cache or the connection back in the pool.
    on_done.reset();
    if (stmt) lease.conn()->release(stmt);
  }
};

Rows::Rows(Rows&& other) noexcept : state_(std::move(other.state_)), row_(other.row_) {
  other.row_.stmt_ = nullptr;
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    state_ = std::move(other.state_);
    row_ = other.row_;
    other.row_.stmt_ = nullptr;
  }
  return *this;
}

Rows::~Rows() = default;

void Rows::close() {
  state_.reset();
  row_.stmt_ = nullptr;
}

Result<bool> Rows::next() {
  if (!state_) return false;
  if (state_->held) {
    if (state_->next_held >= state_->held_rows.size()) return false;
    row_.held_ = &state_->held_rows[state_->next_held++];
    return true;
  }
  if (state_->finished) return false;
  return state_->step();
}

Result<bool> Rows::State::step() {
  Conn* conn = lease.conn();
  const int rc = sqlite3_step(stmt->stmt);
  if (rc == SQLITE_ROW) return true;
  finished = true;
  if (rc == SQLITE_DONE) {
    // A write that wrote pages and reached its end outside a transaction
    // has committed: the disk took them. One that changed nothing (a sweep
    // that found nothing to delete) committed without writing.
    if (!sqlite3_stmt_readonly(stmt->stmt) && sqlite3_get_autocommit(conn->handle()) &&
        pages_written(conn->handle()) != pages_before)
      conn->note_full(false);
    return false;
  }
  if ((rc & 0xff) == SQLITE_FULL) conn->note_full(true);
  // An interrupted statement reports the reason it was stopped for.
  if (auto err = ctx.err()) return std::unexpected(*err);
  if (conn->closing() && (rc & 0xff) == SQLITE_INTERRUPT) return fail(kClosed);
  return std::unexpected(conn->last_error(rc));
}

Status Rows::State::run_writes_to_end() {
  sqlite3_stmt* st = stmt->stmt;
  const bool alone = sqlite3_get_autocommit(lease.conn()->handle()) != 0;
  held = true;
  for (bool retried = false;;) {
    auto more = step();
    // A write outside a transaction that found the database locked past
    // the busy wait is tried once more, from its start: it changed
    // nothing, and the writer ahead of it has usually finished by then.
    if (!more && alone && !retried && is_busy(more.error()) && held_rows.empty() && !ctx.done()) {
      retried = true;
      sqlite3_reset(st);
      finished = false;
      continue;
    }
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return ok();
    const int n = sqlite3_column_count(st);
    Row row;
    row.stmt_ = stmt;
    std::vector<Value> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(row.value(i));
    held_rows.push_back(std::move(values));
  }
}

// ---- DBTX ------------------------------------------------------------------

namespace {

// Puts one `?` per id in place of the marker (NULL for none); other text is
// left as it is.
Result<std::string> expand_ids(std::string_view sql, Args args, size_t& id_lists) {
  id_lists = 0;
  const Arg* list = nullptr;
  for (const Arg& a : args)
    if (a.type() == Arg::Type::IdList) {
      ++id_lists;
      list = &a;
    }
  if (id_lists == 0) return std::string(sql);
  const size_t at = sql.find(kIdsMarker);
  if (id_lists > 1 || at == std::string_view::npos ||
      sql.find(kIdsMarker, at + kIdsMarker.size()) != std::string_view::npos)
    return fail(
        ErrorKind::Internal,
        fmt::format("sql: a statement takes one id list for its one {} marker", kIdsMarker));
  std::string marks;
  if (list->ids().empty()) {
    marks = "NULL";
  } else {
    marks.reserve(list->ids().size() * 2);
    for (size_t i = 0; i < list->ids().size(); ++i) marks += i ? ",?" : "?";
  }
  std::string out;
  out.reserve(sql.size() + marks.size());
  out.append(sql.substr(0, at)).append(marks).append(sql.substr(at + kIdsMarker.size()));
  return out;
}

int bind_one(sqlite3_stmt* st, int idx, const Arg& a) {
  switch (a.type()) {
    case Arg::Type::Null:
      return sqlite3_bind_null(st, idx);
    case Arg::Type::Int:
      return sqlite3_bind_int64(st, idx, a.int_value());
    case Arg::Type::Real:
      return sqlite3_bind_double(st, idx, a.real_value());
    case Arg::Type::Text: {
      auto t = a.text_value();
      return sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case Arg::Type::Blob: {
      auto b = a.blob_value();
      // An empty blob is still a blob, not NULL: a non-null pointer says so.
      static const uint8_t empty = 0;
      return sqlite3_bind_blob64(st, idx, b.empty() ? &empty : b.data(), b.size(),
                                 SQLITE_TRANSIENT);
    }
    case Arg::Type::IdList:
      break;
  }
  return SQLITE_MISUSE;
}

}  // namespace

Result<Rows> DBTX::run(const Context& ctx, Lease lease, std::string_view sql, Args args) {
  TRY(ctx.check());
  Conn* conn = lease.conn();
  if (conn->closing()) return fail(kClosed);
  size_t id_lists = 0;
  const std::string text = TRY(expand_ids(sql, args, id_lists));

  Rows rows;
  rows.state_ = std::make_unique<Rows::State>();
  auto& state = *rows.state_;
  state.lease = std::move(lease);
  state.ctx = ctx;
  auto prepared = conn->prepare(text);
  // A pool closing while the statement is still being prepared interrupts
  // the prepare too; that is the pool's closing, not a fault of the SQL.
  if (!prepared) return fail(conn->closing() ? Error(kClosed) : prepared.error());
  state.stmt = std::move(*prepared);
  rows.row_.stmt_ = state.stmt;
  state.pages_before = pages_written(conn->handle());

  sqlite3_stmt* st = state.stmt->stmt;
  size_t ids = 0;
  for (const Arg& a : args)
    if (a.type() == Arg::Type::IdList) ids += a.ids().size();
  const size_t want = static_cast<size_t>(sqlite3_bind_parameter_count(st));
  if (want != args.size() - id_lists + ids)
    return fail(ErrorKind::Internal, fmt::format("sql: expected {} arguments, got {}", want,
                                                 args.size() - id_lists + ids));
  int idx = 1;
  for (const Arg& a : args) {
    if (a.type() == Arg::Type::IdList) continue;
    if (int rc = bind_one(st, idx++, a); rc != SQLITE_OK)
      return std::unexpected(conn->last_error(rc));
  }
  for (const Arg& a : args) {
    if (a.type() != Arg::Type::IdList) continue;
    for (int64_t id : a.ids())
      if (int rc = sqlite3_bind_int64(st, idx++, id); rc != SQLITE_OK)
        return std::unexpected(conn->last_error(rc));
  }
  // Clear an old stop before hooking the context: a context that has already
  // ended runs the hook at once, and that stop must stay.
  conn->clear_interrupt();
  state.on_done = ctx.on_done([conn] { conn->interrupt(); });
  // A statement that writes (RETURNING among them) runs to its end before
  // any of its rows is read: outside a transaction its commit comes at that
  // end, and a caller that reads one row and stops must still learn that
  // the commit failed (a full disk) rather than hold the row of a write
  // that was rolled back.
  if (!sqlite3_stmt_readonly(st)) TRY(state.run_writes_to_end());
  return rows;
}

Status DBTX::run_all(const Context& ctx, Conn* conn, std::string_view sql) {
  auto rows = TRY(run(ctx, Lease(conn, nullptr), sql, {}));
  while (TRY(rows.next())) {
  }
  return ok();
}

Result<int64_t> DBTX::exec_context(const Context& ctx, std::string_view sql, Args args) {
  auto lease = TRY(acquire(ctx));
  sqlite3* h = lease.conn()->handle();
  auto rows = TRY(run(ctx, std::move(lease), sql, args));
  while (TRY(rows.next())) {
  }
  const int64_t changed = sqlite3_changes64(h);
  return changed;
}

Result<Stmt> DBTX::prepare_context(const Context& ctx, std::string_view sql) {
  auto lease = TRY(acquire(ctx));
  TRY(ctx.check());
  // Prepare once now, so a broken statement fails here and the connection's
  // cache holds it for the runs to come. A statement with an id marker is
  // checked with the marker as an empty list.
  size_t lists = 0;
  const Arg empty_ids{Ids({})};
  const std::string text = TRY(expand_ids(
      sql, sql.find(kIdsMarker) != std::string_view::npos ? Args(&empty_ids, 1) : Args(), lists));
  auto* st = TRY(lease.conn()->prepare(text));
  lease.conn()->release(st);
  return Stmt(std::move(lease), std::string(sql));
}

Result<Rows> DBTX::query_context(const Context& ctx, std::string_view sql, Args args) {
  auto lease = TRY(acquire(ctx));
  return run(ctx, std::move(lease), sql, args);
}

Result<Rows> DBTX::query_row_context(const Context& ctx, std::string_view sql, Args args) {
  auto rows = TRY(query_context(ctx, sql, args));
  if (!TRY(rows.next())) return fail(kNoRows);
  return rows;
}

// ---- Stmt ------------------------------------------------------------------

Result<int64_t> Stmt::exec(const Context& ctx, Args args) {
  sqlite3* h = lease_.conn()->handle();
  auto rows = TRY(DBTX::run(ctx, Lease(lease_.conn(), nullptr), sql_, args));
  while (TRY(rows.next())) {
  }
  return static_cast<int64_t>(sqlite3_changes64(h));
}

Result<Rows> Stmt::query(const Context& ctx, Args args) {
  return DBTX::run(ctx, Lease(lease_.conn(), nullptr), sql_, args);
}

// ---- Tx --------------------------------------------------------------------

namespace {
const Sentinel kTxDone{ErrorKind::Internal,
                       "sql: transaction has already been committed or rolled back"};
}  // namespace

const Sentinel kTxLeft{ErrorKind::Internal,
                       "sql: the database rolled the transaction back after an earlier failure"};

namespace {
// After a full disk, an I/O error or an interrupt SQLite may roll the
// transaction back on its own; statements run after that would each commit
// alone, so the transaction refuses them and its commit fails.
bool left_by_sqlite(Conn* conn) {
  return sqlite3_get_autocommit(conn->handle()) != 0;
}
}  // namespace

Tx::~Tx() {
  if (open_) (void)rollback();
}

Result<Lease> Tx::acquire(const Context&) {
  if (!open_) return fail(kTxDone);
  if (left_by_sqlite(lease_.conn())) return fail(kTxLeft);
  return Lease(lease_.conn(), nullptr);
}

Status Tx::commit() {
  if (!open_) return fail(kTxDone);
  open_ = false;
  Conn* conn = lease_.conn();
  if (left_by_sqlite(conn)) {
    lease_.reset();
    return fail(kTxLeft);
  }
  Status st = run_all(Context::background(), conn, "COMMIT");
  // Only a transaction that wrote pages tells of room on the disk.
  if (st && pages_written(conn->handle()) != pages_at_begin_) conn->note_full(false);
  // A failed COMMIT can leave the transaction open; end it before the
  // connection goes back to the pool.
  if (!st && !sqlite3_get_autocommit(conn->handle())) (void)conn->exec_script("ROLLBACK");
  lease_.reset();
  return st;
}

Status Tx::rollback() {
  if (!open_) return fail(kTxDone);
  open_ = false;
  Conn* conn = lease_.conn();
  Status st = ok();
  // SQLite may have rolled back already (after some errors it does so itself).
  if (!sqlite3_get_autocommit(conn->handle())) {
    st = run_all(Context::background(), conn, "ROLLBACK");
  }
  lease_.reset();
  return st;
}

// ---- OneConnection ---------------------------------------------------------

Result<Lease> OneConnection::acquire(const Context& ctx) {
  if (!lease_) lease_ = TRY(pool_.checkout(ctx));
  return Lease(lease_.conn(), nullptr);
}

// ---- Pool ------------------------------------------------------------------

namespace {

// Page cache bytes freed by shrinking idle connections since the last trim;
// a reaper trims once they pass kTrimAfterFreed. One count for the process,
// as the heap it counts is one.
std::atomic<int64_t> freed_since_trim{0};
constexpr int64_t kTrimAfterFreed = int64_t{4} << 20;

}  // namespace

Pool::Pool(std::string uri, Duration busy_timeout, PoolOptions options)
    : uri_(std::move(uri)),
      busy_timeout_(busy_timeout),
      max_open_(options.max_open ? options.max_open : kDefaultMaxOpen),
      idle_timeout_(options.idle_timeout),
      open_after_(options.open_after) {
  if (idle_timeout_ > Duration::zero())
    reaper_ = Worker::start(Context{}, [this](const Context& ctx) { reap_idle(ctx); });
}

Pool::~Pool() {
  close();
}

Result<std::unique_ptr<Conn>> Pool::open_conn() {
  auto conn = TRY(Conn::open(uri_, busy_timeout_, &closing_));
  conn->watch_full(&full_);
  conn->watch_damage(&damage_);
  return conn;
}

Conn* Pool::try_take(bool& may_open) {
  if (!idle_.empty()) {
    in_use_.push_back(std::move(idle_.back().conn));
    idle_.pop_back();
    lent_.store(in_use_.size(), std::memory_order_relaxed);
    return in_use_.back().get();
  }
  if (in_use_.size() + opening_ < max_open_) {
    ++opening_;
    may_open = true;
  }
  return nullptr;
}

namespace {

// Present on a context whose reads pass over whole tables once.
struct OnePass {};
const ContextKey<OnePass> kOnePass;

}  // namespace

Context one_pass_reads(const Context& ctx) {
  static const auto kMark = std::make_shared<const OnePass>();
  return ctx.with_value(kOnePass, kMark);
}

// Taking the pool's lock is a wait for the server's own resource: on a
// machine short of cores its holder is often off the core, and the callers
// queued behind it are not stuck in outside work.
std::unique_lock<std::mutex> Pool::lock_marked() {
  std::unique_lock lock(mu_, std::defer_lock);
  lock_marked(lock);
  return lock;
}

void Pool::lock_marked(std::unique_lock<std::mutex>& lock) {
  const ServerWait marked;
  lock.lock();
}

Result<Lease> Pool::acquire(const Context& ctx) {
  return lease_for(ctx, Use::Read);
}

Result<Lease> Pool::lease_for(const Context& ctx, Use use) {
  TRY(ctx.check());
  // Declared before the lock, so it is destroyed after the lock is let go:
  // ending the callback waits for it, and it takes the lock itself.
  Context::Callback wake;
  std::unique_lock lock = lock_marked();
  if (closed_) return fail(kClosed);
  // A waiter wakes when the caller's context ends. The hook is set outside
  // the lock, since an ended context runs it at once; once is enough.
  bool hooked = false;
  const auto wake_when_done = [&] {
    if (hooked) return;
    hooked = true;
    lock.unlock();
    wake = ctx.on_done([this] {
      { std::lock_guard l(mu_); }
      available_.notify_all();
    });
    lock.lock();
  };
  bool may_open = false;
  Conn* conn = try_take(may_open);
  if (may_open && !in_use_.empty() && open_after_ > Duration::zero() &&
      waiting_ < kOpenWhenWaiting) {
    // Every open connection is busy, and one usually comes back before a
    // new one would have read the schema: wait a moment for it, with the
    // room given back meanwhile.
    --opening_;
    wake_when_done();
    ++waiting_;
    {
      const ServerWait marked;
      available_.wait_for(lock, open_after_,
                          [&] { return closed_ || ctx.done() || !idle_.empty(); });
    }
    --waiting_;
    if (closed_) return fail(kClosed);
    if (ctx.done()) {
      // Woken for a connection it will not take: pass the wake-up on.
      if (waiting_ > 0 && !idle_.empty()) available_.notify_one();
      return std::unexpected(ctx.err().value_or(Error(kCanceled)));
    }
    may_open = false;
    conn = try_take(may_open);  // one that came back, else the room again
  }
  if (!conn && !may_open) {
    // Every connection is borrowed: wait for one to come back, or for the
    // caller's context to end.
    wake_when_done();
    ++waiting_;
    {
      // Another caller's statement gives the connection back: a worker
      // waiting here is not stuck in the worker pool's sense.
      const ServerWait marked;
      available_.wait(lock, [&] {
        if (closed_ || ctx.done()) return true;
        conn = try_take(may_open);
        return conn || may_open;
      });
    }
    --waiting_;
    if (!conn && !may_open) {
      // This waiter may have been the one woken for a free connection:
      // pass the wake-up on.
      if (waiting_ > 0) available_.notify_one();
      if (closed_) return fail(kClosed);
      return std::unexpected(ctx.err().value_or(Error(kCanceled)));
    }
  }
  if (conn) {
    const size_t busy = in_use_.size();
    lock.unlock();
    return lend(conn, busy, use, ctx.value(kOnePass) != nullptr);
  }

  // Opening touches the file and may wait; do it outside the lock, with the
  // room for it reserved.
  lock.unlock();
  auto opened = open_conn();
  lock_marked(lock);
  --opening_;
  if (!opened || closed_) {
    if (waiting_ > 0) available_.notify_one();  // the reserved room is free again
    if (closed_) returned_.notify_all();
    lock.unlock();
    if (!opened) return std::unexpected(std::move(opened).error());
    return fail(kClosed);  // the new connection closes here, outside the lock
  }
  in_use_.push_back(std::move(*opened));
  lent_.store(in_use_.size(), std::memory_order_relaxed);
  peak_ = std::max(peak_, in_use_.size() + idle_.size());
  Conn* fresh = in_use_.back().get();
  const size_t busy = in_use_.size();
  lock.unlock();
  return lend(fresh, busy, use, ctx.value(kOnePass) != nullptr);
}

Lease Pool::lend(Conn* conn, size_t busy, Use use, bool one_pass) {
  // Requests that arrive together touch much the same pages, each in its own
  // cache: sixteen at once filled 25 MB for one Home row. Past the first few
  // a connection reads with a lean cache, whose misses the system's file
  // cache serves; one that runs alone keeps the whole cache its pages need.
  // The connection is the caller's alone now; a limit that could not be set
  // leaves the cache as it was, which is no reason to refuse the lease.
  // A write keeps the pages it changed in the cache until it commits, and
  // past the limit SQLite writes them out early; one runs at a time, so it
  // always has the whole cache.
  // A connection lent lean keeps the pages it holds, up to the idle share:
  // side-by-side requests of one kind read much the same pages again, and
  // cut to the lean cache each would read them from the file at every
  // statement. A one-pass read reads none of them again.
  const bool whole = use == Use::Write || (busy <= kWholePageCacheLeases && !one_pass);
  int kib = whole ? Conn::kPageCacheKiB : Conn::kLeanPageCacheKiB;
  if (!whole && !one_pass && conn->page_cache_bytes() > Conn::kLeanPageCacheBytes)
    kib = Conn::kIdlePageCacheKiB;
  (void)conn->limit_page_cache(kib);
  return Lease(conn, this);
}

void Pool::release(Conn* conn) {
  // An idle connection keeps only the pages it used last: sixteen full
  // caches are 128 MiB that a burst of requests leaves behind. One that was
  // the only one lent keeps a screen's worth. Done before the lock, while
  // the connection is still the caller's alone.
  if (sqlite3_get_autocommit(conn->handle()) != 0 && !conn->closing()) {
    const bool alone = lent_.load(std::memory_order_relaxed) <= 1;
    if (const int64_t freed =
            conn->shrink_page_cache(alone ? Conn::kAlonePageCacheKiB : Conn::kIdlePageCacheKiB);
        freed > 0)
      freed_since_trim.fetch_add(freed, std::memory_order_relaxed);
  }
  std::unique_ptr<Conn> drop;
  bool wake_close = false;
  bool wake_waiter = false;
  {
    const std::unique_lock lock = lock_marked();
    auto it = std::find_if(in_use_.begin(), in_use_.end(),
                           [conn](const auto& c) { return c.get() == conn; });
    if (it == in_use_.end()) return;
    std::unique_ptr<Conn> owned = std::move(*it);
    in_use_.erase(it);
    lent_.store(in_use_.size(), std::memory_order_relaxed);
    // A connection still inside a transaction must never serve someone else.
    const bool clean = sqlite3_get_autocommit(owned->handle()) != 0;
    // Outside a transaction every noted change has committed (a rollback
    // dropped its notes): the counters go up before the writer's call returns.
    if (clean) {
      const std::vector<std::string> changed = owned->take_changes();
      if (!changed.empty()) changes_.raise(changed);
    }
    if (closed_ || !clean)
      drop = std::move(owned);
    else
      idle_.push_back({std::move(owned), std::chrono::steady_clock::now()});
    wake_close = closed_;
    // Every wait for a connection counts itself in waiting_ under the lock
    // before it waits, and one that counts itself later finds this one.
    wake_waiter = waiting_ > 0;
  }
  // Either a connection or the room to open one is free now. Signalling
  // takes the condition's own lock, which waiters timing out of their short
  // wait take too: on a machine short of cores its holder is often off the
  // core, and every thread giving a connection back queued behind it (so it
  // is signalled only when someone waits, and the hand-back is a wait for
  // the server's own resource, not a stuck worker).
  if (wake_waiter) {
    const ServerWait marked;
    available_.notify_one();
  }
  if (wake_close) returned_.notify_all();
  // drop closes here, outside the lock.
}

void Pool::reap_idle(const Context& ctx) {
  const auto tick = std::max<Duration>(idle_timeout_ / 2, std::chrono::milliseconds(10));
  // The stop comes from close(), which asks for it outside the lock.
  auto wake = ctx.on_done([this] {
    { std::lock_guard l(mu_); }
    reap_wake_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (!ctx.done()) {
    reap_wake_.wait_for(lock, tick, [&] { return ctx.done(); });
    if (ctx.done()) break;
    const auto limit = std::chrono::steady_clock::now() - idle_timeout_;
    // The oldest are at the front. All of them go, the last one too: SQLite
    // keeps the descriptor of a closed connection open (for reuse) while
    // another connection to the file holds a lock, and an idle WAL
    // connection always does; only when the last one closes do they go.
    size_t n = 0;
    while (n < idle_.size() && idle_[n].since <= limit) ++n;
    // Page caches freed by closing or by shrinking idle connections stay
    // in the allocator, spread over the arenas of the threads that filled
    // them, until trimmed: hand that memory back to the system after a burst.
    const bool trim = n > 0 || freed_since_trim.load(std::memory_order_relaxed) >= kTrimAfterFreed;
    if (!trim) continue;
    std::vector<Idle> old(std::make_move_iterator(idle_.begin()),
                          std::make_move_iterator(idle_.begin() + static_cast<ptrdiff_t>(n)));
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<ptrdiff_t>(n));
    lock.unlock();
    old.clear();  // closing touches the file: outside the lock
    freed_since_trim.store(0, std::memory_order_relaxed);
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    // Room to open a connection again.
    if (n > 0) available_.notify_all();
    lock.lock();
  }
}

Result<std::unique_ptr<Tx>> Pool::begin(const Context& ctx) {
  auto lease = TRY(lease_for(ctx, Use::Write));
  Conn* conn = lease.conn();
  // A begin locked out past the busy wait is tried once more, as a write
  // outside a transaction is (run_writes_to_end: BEGIN IMMEDIATE writes).
  TRY(run_all(ctx, conn, "BEGIN IMMEDIATE"));
  return std::unique_ptr<Tx>(new Tx(std::move(lease), pages_written(conn->handle())));
}

Result<std::unique_ptr<Tx>> Pool::begin_read(const Context& ctx) {
  auto lease = TRY(acquire(ctx));
  Conn* conn = lease.conn();
  TRY(run_all(ctx, conn, "BEGIN DEFERRED"));
  return std::unique_ptr<Tx>(new Tx(std::move(lease), pages_written(conn->handle())));
}

Status Pool::ping(const Context& ctx) {
  auto rows = TRY(query_context(ctx, "SELECT 1"));
  TRY(rows.next());
  return ok();
}

void Pool::close() {
  std::vector<Idle> idle;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    closing_.store(true);
    for (auto& c : in_use_) c->interrupt();
    available_.notify_all();  // waiting callers give up with kClosed
    returned_.wait(lock, [this] { return in_use_.empty() && opening_ == 0; });
    idle.swap(idle_);
  }
  // The reaper never closes the pool itself, so this never waits for the
  // thread it runs on.
  (void)reaper_.join_until(Worker::SteadyTime::max());
}

bool Pool::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Pool::open_count() const {
  std::lock_guard lock(mu_);
  return idle_.size() + in_use_.size();
}

size_t Pool::peak_open() const {
  std::lock_guard lock(mu_);
  return peak_;
}

// ---- Opening ---------------------------------------------------------------

std::string uri_file_name(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                       c == '+' || c == ':' || c == '=' || c == '@';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

Result<std::unique_ptr<Pool>> open_busy(std::string_view path, Duration busy_timeout,
                                        PoolOptions options) {
  const std::string file(path);
  // A new database is made owner-only before SQLite opens it: it holds
  // password hashes and sessions, and SQLite gives its journal, WAL and
  // shared-memory files the database file's mode.
  if (int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    // NOTE: SQLite, refused the new file, last tries to open it read-only
    // and reports that try's "No such file or directory"; the refusal to
    // create it (a read-only folder or disk) is the cause.
    const int err = errno;
    Error e = Error::from_errno(err, "create " + file).with_sqlite_code(SQLITE_CANTOPEN);
    if (auto cause = read_only_folder_cause(SQLITE_CANTOPEN, file)) {
      e = std::move(e).with_message(std::move(*cause));
    } else if (err == EACCES || err == EPERM || err == EROFS) {
      std::string text = e.message() +
                         "; check the owner and permissions of its folder, and that its disk is "
                         "writable";
      e = std::move(e).with_message(std::move(text));
    }
    return std::unexpected(std::move(e).wrap("open database " + file));
  }
  // In a read-only folder an existing database fails at its -wal or -shm
  // file, in SQLite's words about that file; the folder is named instead.
  const auto in_words = [&file](Error e) {
    if (auto cause = read_only_folder_cause(e.sqlite_code(), file))
      e = std::move(e).with_message(std::move(*cause));
    return e;
  };
  std::unique_ptr<Pool> pool(new Pool(uri_file_name(path), busy_timeout, options));
  // The first connection opens (and if need be creates) the file; keep it as
  // the first idle connection.
  auto conn = pool->open_conn();
  if (!conn)
    return std::unexpected(in_words(std::move(conn).error()).wrap("open database " + file));
  pool->idle_.push_back({std::move(*conn), std::chrono::steady_clock::now()});
  pool->peak_ = 1;
  if (auto st = pool->ping(Context::background()); !st) {
    pool->close();
    return std::unexpected(in_words(std::move(st).error()).wrap("read database " + file));
  }
  return pool;
}

std::unique_ptr<Pool> closed_pool() {
  // No idle timeout, so no reaper thread starts; closing a pool that never
  // lent a connection returns at once.
  std::unique_ptr<Pool> pool(new Pool("", Duration::zero(), {.idle_timeout = Duration::zero()}));
  pool->close();
  return pool;
}

}  // namespace vc::db

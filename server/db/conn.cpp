#include "db/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "db/damage.h"
#include "db/errors.h"

namespace vc::db {

namespace {

// How often (in virtual machine steps) a running statement checks whether it
// was asked to stop. sqlite3_interrupt alone can miss a stop asked just before
// the statement starts, since SQLite clears the flag when a statement begins
// on an idle connection.
constexpr int kProgressSteps = 1000;

bool only_space(const char* p) {
  for (; p && *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  return true;
}

// An error about the database file itself (damaged, full, read-only, cannot
// be opened or read) carries the file's name, the system's reason where
// SQLite saw one, and what a person can do; "database disk image is
// malformed" alone names neither the file nor the way out.
Error file_error(sqlite3* db, int code, std::string message, bool name_file) {
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  // Words about a -wal or -shm file, or a read-only database, when the
  // folder the database lives in is the cause.
  if (file && *file)
    if (auto cause = read_only_folder_cause(code, file))
      return sqlite_error(code, name_file ? fmt::format("{}: {}", file, *cause) : *cause);
  const char* hint = nullptr;
  bool system_reason = false;
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      hint = "the file is damaged; restore it from a backup";
      break;
    case SQLITE_FULL:
      hint = "free space on its disk";
      break;
    case SQLITE_READONLY:
      hint =
          "check the owner and permissions of the file and its folder, and that its disk is "
          "writable";
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
      system_reason = true;
      break;
    default:
      return sqlite_error(code, std::move(message));
  }
  if (const int sys = db ? sqlite3_system_errno(db) : 0; system_reason && sys != 0) {
    char buf[256];
    message += fmt::format(" ({})", strerror_r(sys, buf, sizeof buf));
  }
  if (hint) message += fmt::format("; {}", hint);
  if (name_file && file && *file) message = fmt::format("{}: {}", file, message);
  return sqlite_error(code, std::move(message));
}

}  // namespace

Conn::Conn(sqlite3* db, const std::atomic<bool>* closing) : db_(db), closing_(closing) {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_progress_handler(db_, kProgressSteps, &Conn::progress, this);
  sqlite3_update_hook(db_, &Conn::changed, this);
  sqlite3_rollback_hook(db_, &Conn::rolled_back, this);
}

void Conn::changed(void* self, int, const char*, const char* table, sqlite3_int64) {
  auto* c = static_cast<Conn*>(self);
  c->hooked_ = true;
  // Called for every row: a transaction touches few tables, so a short scan.
  for (const std::string& t : c->changes_)
    if (t == table) return;
  c->changes_.emplace_back(table);
}

void Conn::rolled_back(void* self) {
  static_cast<Conn*>(self)->changes_.clear();
}

std::vector<std::string> Conn::take_changes() {
  return std::exchange(changes_, {});
}

Conn::~Conn() {
  for (auto& st : cache_) sqlite3_finalize(st.stmt);
  for (auto& st : one_use_) sqlite3_finalize(st.stmt);
  sqlite3_close_v2(db_);
}

int Conn::progress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return (c->cancel_.load(std::memory_order_relaxed) || c->closing()) ? 1 : 0;
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& uri, Duration busy_timeout,
                                         const std::atomic<bool>* closing) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The caller names the file it asked for.
    Error err = file_error(db, db ? sqlite3_extended_errcode(db) : rc,
                           db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), false);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(err));
  }
  std::unique_ptr<Conn> conn(new Conn(db, closing));
  // Plans never look at bound values. Otherwise SQLite plans a statement
  // with a bound LIMIT for the value bound first and prepares it again each
  // time the value is bound again: every run of every paged list, Home's
  // rows among them, paid a parse and a plan. The browse and search
  // statements pin their join orders and do not depend on those values.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(busy_timeout).count();
  // The order matters: the busy time-out must be in place before the journal
  // switch, which itself may wait for another connection's lock. The page
  // cache is 8 MiB, not SQLite's 2: a page that looks up a few hundred
  // titles by id (related titles, a person's titles) touches more pages than
  // 2 MiB holds, and then reads every one of them from the file again. The
  // pool shrinks it again when the connection goes back idle, and lends a
  // connection with a lean one while several others are busy.
  const std::string setup = fmt::format(
      "PRAGMA busy_timeout = {}; PRAGMA journal_mode = WAL; PRAGMA foreign_keys = 1; "
      "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -{};",
      ms, kPageCacheKiB);
  TRY(conn->exec_script(setup.c_str()));
  return conn;
}

int64_t Conn::page_cache_bytes() const {
  int used = 0;
  int highwater = 0;
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
  return used;
}

int64_t Conn::shrink_page_cache(int kib) {
  const int64_t before = page_cache_bytes();
  if (before <= page_cache_bytes_of(kib)) return 0;
  if (!limit_page_cache(kib)) return 0;
  return std::max<int64_t>(0, before - page_cache_bytes());
}

Status Conn::limit_page_cache(int kib) {
  if (kib == page_cache_limit_kib_) return ok();
  // A smaller cache_size evicts the least recently used unpinned pages at
  // once; a larger one lets the next statements fill it again.
  // Set around most statements a request runs: written in place.
  char sql[48];
  *fmt::format_to_n(sql, sizeof sql - 1, "PRAGMA cache_size = -{};", kib).out = '\0';
  TRY(exec_script(sql));
  page_cache_limit_kib_ = kib;
  return ok();
}

Error Conn::last_error(int rc) const {
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  if (is_damage_code(code)) note_damage(code);
  const char* msg = sqlite3_errmsg(db_);
  return file_error(db_, code, msg && *msg ? msg : sqlite3_errstr(rc), true);
}

Status Conn::exec_script(const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  int code = sqlite3_extended_errcode(db_);
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  if (is_damage_code(code)) note_damage(code);
  return std::unexpected(file_error(db_, code, std::move(text), true));
}

Result<CachedStatement*> Conn::prepare(std::string_view sql) {
  changes_at_start_ = sqlite3_total_changes64(db_);
  if (auto it = index_.find(sql); it != index_.end() && !it->second->in_use) {
    cache_.splice(cache_.begin(), cache_, it->second);
    it->second->in_use = true;
    return &*it->second;
  }
  const bool cacheable = !index_.contains(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    cacheable ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  ++prepares_;
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (stmt == nullptr) return fail(ErrorKind::Internal, "sql: empty statement");
  // Text after the first statement would be dropped without a word; refuse it
  // instead, so a statement never silently runs only in part.
  const char* end = sql.data() + sql.size();
  if (tail && tail < end && !only_space(std::string(tail, end).c_str())) {
    sqlite3_finalize(stmt);
    return fail(ErrorKind::Internal, "sql: more than one statement in one call");
  }
  if (!cacheable) {
    one_use_.push_front(CachedStatement{stmt, std::string(sql), true, false});
    return &one_use_.front();
  }
  cache_.push_front(CachedStatement{stmt, std::string(sql), true, true});
  index_.emplace(cache_.front().sql, cache_.begin());
  if (cache_.size() > kCacheSize) {
    // Drop the least recently used statement that is not running.
    for (auto it = std::prev(cache_.end());; --it) {
      if (!it->in_use) {
        index_.erase(it->sql);
        sqlite3_finalize(it->stmt);
        cache_.erase(it);
        break;
      }
      if (it == cache_.begin()) break;
    }
  }
  return &cache_.front();
}

void Conn::release(CachedStatement* st) {
  // A write that changed rows without a hook call: SQLite truncated a whole
  // table. Which one is not told, so every counter goes up.
  if (!hooked_ && sqlite3_total_changes64(db_) > changes_at_start_) changed(this, 0, "", "*", 0);
  hooked_ = false;
  sqlite3_reset(st->stmt);
  sqlite3_clear_bindings(st->stmt);
  st->in_use = false;
  if (!st->cached) {
    sqlite3_finalize(st->stmt);
    one_use_.remove_if([st](const CachedStatement& c) { return &c == st; });
  }
}

void Conn::interrupt() {
  cancel_.store(true, std::memory_order_relaxed);
  sqlite3_interrupt(db_);
}

}  // namespace vc::db

// One SQLite connection with its prepared-statement cache. Internal to the
// db package: nothing outside server/db includes this (it pulls in sqlite3.h).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vc::db {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  std::string sql;
  bool in_use = false;
  bool cached = false;  // false: prepared for one use, finalized when released
};

// A page cache limit in KiB as Conn::page_cache_bytes counts what it holds:
// each page with its headers, about 5 % more on 4 KiB pages.
constexpr int64_t page_cache_bytes_of(int kib) {
  return int64_t{kib} * 1024 * 9 / 8;
}

class Conn {
 public:
  // How many statements a connection keeps prepared; the least recently used
  // one that is not running goes when a new one would pass this.
  static constexpr size_t kCacheSize = 128;
  // The page cache while statements run, a lean one for a connection lent
  // while another is busy, and what an idle connection keeps of it (its
  // most recently used pages), in KiB of pages. The idle share holds what a
  // search reads (its index terms, its hits' records and marks: about
  // 700 KB with the headers), so side-by-side searches find their pages in
  // their own connections.
  static constexpr int kPageCacheKiB = 8192;
  static constexpr int kLeanPageCacheKiB = 256;
  static constexpr int kIdlePageCacheKiB = 768;
  // What a connection given back while no other is lent keeps instead: the
  // pages of one whole screen (a person's Home at 150,000 files reads about
  // 1.2 MB), which the same person's next request reads again. Cut to the
  // idle share, each of its statements read back from the file the pages
  // the one before had pushed out. Only a connection lent with the whole
  // cache holds more than the idle share, so a burst leaves none this big.
  static constexpr int kAlonePageCacheKiB = 2048;
  // The idle, lean and alone caches as page_cache_bytes counts them.
  static constexpr int64_t kIdlePageCacheBytes = page_cache_bytes_of(kIdlePageCacheKiB);
  static constexpr int64_t kLeanPageCacheBytes = page_cache_bytes_of(kLeanPageCacheKiB);
  static constexpr int64_t kAlonePageCacheBytes = page_cache_bytes_of(kAlonePageCacheKiB);

  // Opens uri and applies the connection settings in their fixed order.
  // closing is the owning pool's flag: once set, running statements stop.
  static Result<std::unique_ptr<Conn>> open(const std::string& uri, Duration busy_timeout,
                                            const std::atomic<bool>* closing);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return db_; }

  // A statement for sql, from the cache when one is free.
  Result<CachedStatement*> prepare(std::string_view sql);
  // Resets the statement and makes it free again (or finalizes a one-use one).
  void release(CachedStatement* st);

  // Stops the statement running on this connection (from any thread).
  void interrupt();
  // Clears a stop asked for an earlier statement; called as a statement starts.
  void clear_interrupt() { cancel_.store(false, std::memory_order_relaxed); }
  bool closing() const { return closing_ && closing_->load(std::memory_order_relaxed); }

  // The owning pool's flag for a full disk, which note_full sets (a write
  // failed for want of space) and clears (a write committed).
  void watch_full(std::atomic<bool>* full) { full_ = full; }
  void note_full(bool full) {
    if (full_) full_->store(full, std::memory_order_relaxed);
  }
  // The owning pool's note of a damaged file (db/damage.h), which
  // note_damage sets to the first damage code met; a damaged file does not
  // mend while the server runs, so nothing clears it.
  void watch_damage(std::atomic<int>* damage) { damage_ = damage; }
  void note_damage(int sqlite_code) const {
    int none = 0;
    if (damage_) damage_->compare_exchange_strong(none, sqlite_code, std::memory_order_relaxed);
  }
  // The connection's last error as an Error; an error for a damaged file
  // is noted as the file's damage.
  Error last_error(int rc) const;
  // Runs SQL text (possibly several statements) without caching, for fixed
  // set-up statements.
  Status exec_script(const char* sql);

  // The tables changed since the last take, outside a rolled-back
  // transaction; "*" when a write changed rows no hook reported. Emptied.
  std::vector<std::string> take_changes();

  // Frees the page cache down to kib (kIdlePageCacheKiB or
  // kAlonePageCacheKiB), keeping the pages used last; returns the bytes
  // freed (0 when it held no more). The limit stays there until
  // limit_page_cache.
  int64_t shrink_page_cache(int kib = kIdlePageCacheKiB);
  // Sets the most the page cache may hold, in KiB; a lower limit than it
  // holds evicts its least recently used pages at once. No statement runs
  // when the limit is unchanged.
  Status limit_page_cache(int kib);
  int page_cache_limit_kib() const { return page_cache_limit_kib_; }
  // The bytes the page cache holds now.
  int64_t page_cache_bytes() const;

  size_t cached_count() const { return cache_.size(); }
  size_t prepare_count() const { return prepares_; }

 private:
  explicit Conn(sqlite3* db, const std::atomic<bool>* closing);
  static int progress(void* self);
  static void changed(void* self, int op, const char* db, const char* table, sqlite3_int64 rowid);
  static void rolled_back(void* self);

  sqlite3* db_;
  const std::atomic<bool>* closing_;
  std::atomic<bool>* full_ = nullptr;
  std::atomic<int>* damage_ = nullptr;
  std::atomic<bool> cancel_{false};
  // Most recently used first. Entries are never moved in memory (std::list),
  // so CachedStatement pointers stay valid while in use.
  std::list<CachedStatement> cache_;
  std::unordered_map<std::string_view, std::list<CachedStatement>::iterator> index_;
  std::list<CachedStatement> one_use_;
  size_t prepares_ = 0;
  std::vector<std::string> changes_;    // tables changed, one entry each
  bool hooked_ = false;                 // a change was reported since the last statement ended
  sqlite3_int64 changes_at_start_ = 0;  // total changes when the running statement was prepared
  int page_cache_limit_kib_ = kPageCacheKiB;  // as the last cache_size set it
};

}  // namespace vc::db

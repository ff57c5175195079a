#include "db/optimize.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "db/conn.h"

namespace vc::db {

namespace {

// The full-text indexes the schema holds, by name.
Result<std::vector<std::string>> search_indexes(Conn& conn) {
  sqlite3_stmt* st = nullptr;
  if (const int rc = sqlite3_prepare_v2(conn.handle(),
                                        "SELECT name FROM sqlite_schema WHERE type = 'table' "
                                        "AND sql LIKE 'CREATE VIRTUAL TABLE % USING fts5%'",
                                        -1, &st, nullptr);
      rc != SQLITE_OK)
    return std::unexpected(conn.last_error(rc));
  std::vector<std::string> names;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::unexpected(conn.last_error(rc));
  return names;
}

// name as an SQL identifier, in double quotes.
std::string identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

}  // namespace

Status optimize(const Context& ctx, Pool& pool) {
  auto lease = TRY_WRAP(pool.checkout(ctx), "optimize database");
  // 0x10002: look at every table, not only those this connection queried.
  TRY_WRAP(lease.conn()->exec_script("PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002;"),
           "optimize database");
  return {};
}

Status merge_search_indexes(const Context& ctx, Pool& pool) {
  auto lease = TRY_WRAP(pool.checkout(ctx), "merge search indexes");
  Conn& conn = *lease.conn();
  // Its pages pass through a lean cache, so the merge leaves little memory
  // behind.
  TRY_WRAP(conn.limit_page_cache(Conn::kLeanPageCacheKiB), "merge search indexes");
  for (const std::string& name : TRY_WRAP(search_indexes(conn), "merge search indexes")) {
    const std::string sql =
        "INSERT INTO " + identifier(name) + "(" + identifier(name) + ") VALUES('optimize')";
    TRY_WRAP(conn.exec_script(sql.c_str()), "merge search index " + name);
  }
  return {};
}

void OptimizeSchedule::changed(TimePoint) {
  pending_ = true;
}

std::optional<OptimizeSchedule::TimePoint> OptimizeSchedule::next_due() const {
  if (!pending_) return std::nullopt;
  if (!last_run_) return TimePoint::min();
  return *last_run_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
}

bool OptimizeSchedule::due(TimePoint now) const {
  const auto at = next_due();
  return at && *at <= now;
}

void OptimizeSchedule::ran(TimePoint now) {
  pending_ = false;
  last_run_ = now;
}

}  // namespace vc::db

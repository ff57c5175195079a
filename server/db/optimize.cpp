#include "db/optimize.h"

#include <string>
#include <vector>

#include "db/conn.h"

namespace vc::db {

Status optimize(const Context& ctx, Pool& pool) {
  auto lease = TRY_WRAP(pool.checkout(ctx), "optimize database");
  // 0x10002: look at every table, not only those this connection queried.
  TRY_WRAP(lease.conn()->exec_script("PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002;"),
           "optimize database");
  return {};
}

Status merge_search_indexes(const Context& ctx, Pool& pool) {
  // Each full-text index of the schema with its merge command, the name
  // quoted as an identifier by SQLite's own %w.
  struct Merge {
    std::string index;
    std::string sql;
  };
  std::vector<Merge> merges;
  {
    auto rows =
        TRY_WRAP(pool.query_context(
                     ctx,
                     "SELECT name, format('INSERT INTO \"%w\"(\"%w\") VALUES (''optimize'')', "
                     "name, name) FROM sqlite_schema WHERE type = 'table' "
                     "AND sql LIKE 'CREATE VIRTUAL TABLE % USING fts5%'"),
                 "merge search indexes");
    while (TRY_WRAP(rows.next(), "merge search indexes"))
      merges.push_back({std::string(rows.row().text(0)), std::string(rows.row().text(1))});
  }
  auto lease = TRY_WRAP(pool.checkout(ctx), "merge search indexes");
  Conn& conn = *lease.conn();
  // Its pages pass through a lean cache, so the merge leaves little memory
  // behind.
  TRY_WRAP(conn.limit_page_cache(Conn::kLeanPageCacheKiB), "merge search indexes");
  for (const Merge& m : merges)
    TRY_WRAP(conn.exec_script(m.sql.c_str()), "merge search index " + m.index);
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

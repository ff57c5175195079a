/*
 * Collects, through an SQLite trace hook on the pool's connection, the SQL text of what fn runs,
 * with placeholders left unfilled.
 */
#include "db/statement_trace.h"

#include <sqlite3.h>

#include "db/conn.h"

namespace vc::db::testing {

std::vector<std::string> statements_of(Pool& pool, const Context& ctx,
                                       const std::function<void()>& fn) {
  std::vector<std::string> sqls;
  auto lease = pool.checkout(ctx);
  if (!lease) return sqls;
  sqlite3* db = lease->conn()->handle();
  sqlite3_trace_v2(
      db, SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)))
          static_cast<std::vector<std::string>*>(out)->emplace_back(sql);
        return 0;
      },
      &sqls);
  // Given back first, because fn needs the pool's one connection, which keeps its hook meanwhile.
  lease->reset();
  fn();
  lease = pool.checkout(ctx);
  // The hook points at the local sqls, so it must go before the return.
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  return sqls;
}

}  // namespace vc::db::testing

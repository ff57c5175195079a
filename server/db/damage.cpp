/*
 * Tells a damaged database file apart from other failures and looks for damage on demand.
 * check_pages runs SQLite's quick check on a leased connection, lets the context interrupt it, and
 * notes a fault through that connection so that damage_of can report it from the pool afterwards.
 */
#include "db/damage.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "db/conn.h"
#include "db/errors.h"
#include "db/pool.h"

namespace vc::db {

bool is_damage_code(int sqlite_code) {
  return (sqlite_code & 0xff) == SQLITE_CORRUPT || (sqlite_code & 0xff) == SQLITE_NOTADB;
}

bool is_damaged(const Error& err) {
  return err.sqlite_code() != 0 && is_damage_code(err.sqlite_code());
}

std::string damage_of(const Pool& pool) {
  const int code = pool.damage_code();
  return code == 0 ? std::string() : std::string(sqlite3_errstr(code));
}

Status check_pages(const Context& ctx, Pool& pool) {
  const Context lean = one_pass_reads(ctx);
  Lease lease = TRY_WRAP(pool.checkout(lean), "check database");
  Conn* conn = lease.conn();
  const char* name = sqlite3_db_filename(conn->handle(), "main");
  const std::string file = name ? name : "";
  TRY_WRAP(conn->limit_page_cache(Conn::kLeanPageCacheKiB), "check database");
  // One fault is enough to know: the whole list of a badly damaged file
  // would be read for nothing.
  auto st = TRY_WRAP(conn->prepare("PRAGMA quick_check(1)"), "check database");
  // Cleared before on_done is set up; done after it, this could wipe out a cancellation that had
  // just arrived.
  conn->clear_interrupt();
  std::optional<Error> failed;
  std::string found;
  {
    auto stop = ctx.on_done([conn] { conn->interrupt(); });
    const int rc = sqlite3_step(st->stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(st->stmt, 0);
      found = text ? reinterpret_cast<const char*>(text) : "";
    } else if (rc != SQLITE_DONE) {
      failed = ctx.err() ? *ctx.err() : conn->last_error(rc);
    }
  }
  conn->release(st);
  if (failed) return fail(std::move(*failed));
  if (found.empty() || found == "ok") return ok();
  // The check reports a fault as a row of text while the step itself succeeds, so there is no
  // failing result code to note it from.
  conn->note_damage(SQLITE_CORRUPT);
  std::replace(found.begin(), found.end(), '\n', ' ');
  return fail(sqlite_error(
      SQLITE_CORRUPT,
      fmt::format("{}: {}; the file is damaged; restore it from a backup", file, found)));
}

}  // namespace vc::db

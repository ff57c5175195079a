/*
 * Moves a SQLite schema up or down by running numbered SQL scripts, and records the applied
 * versions in schema_migrations. The scripts are parsed and sorted first; then one pooled
 * connection is held for the whole run, the recorded versions are read, and each script that is
 * due runs in a transaction of its own. A database that is still empty can instead receive a page
 * copy of a migrated image, which has to happen before the version table is created. When a script
 * fails, those before it stay applied, and a later call goes on from there.
 */
#include "db/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "db/conn.h"
#include "db/errors.h"

namespace vc::db {

namespace {

// Each marker must be alone on its line, though it may be indented. With further words after it,
// the line reads as an ordinary SQL comment.
constexpr std::string_view kUp = "-- +up";
constexpr std::string_view kDown = "-- +down";
constexpr std::string_view kBegin = "-- +begin";
constexpr std::string_view kEnd = "-- +end";
constexpr std::string_view kNoForeignKeys = "-- +no-foreign-keys";

// applied_at fills itself in, so run_script inserts nothing but the version.
constexpr const char* kVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER PRIMARY KEY,"
    " applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))";

// Dropping the '\r' as well lets scripts with CRLF line ends be split into statements like any
// other.
std::string_view rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) {
  return trim(s).empty();
}

// "00012_name.sql" → 12 and "name".
Result<std::pair<int64_t, std::string>> parse_name(std::string_view file) {
  auto bad = [&] {
    return fail(ErrorKind::Invalid,
                fmt::format("script name {} is not five digits, an underscore, a name and .sql",
                            quote(file)));
  };
  // Eleven characters is the shortest legal name, as in 00001_a.sql; the check also keeps the
  // indexing below in range.
  if (file.size() < 11 || file[5] != '_' || !file.ends_with(".sql")) return bad();
  for (int i = 0; i < 5; ++i)
    if (file[i] < '0' || file[i] > '9') return bad();
  // Ten characters surround the name: in 00012_name.sql, 14 - 10 = 4 characters are taken from
  // position 6.
  const std::string_view name = file.substr(6, file.size() - 10);
  if (name.empty()) return bad();
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return bad();
  // The digits were checked above and five of them always fit, so the result is dereferenced
  // without a test.
  const int64_t version = *parse_int(file.substr(0, 5));
  // 0 is kept to mean "nothing applied": current_version returns it for such a database, and
  // migrate_down_to takes it to undo everything.
  if (version == 0) return bad();
  return std::pair{version, std::string(name)};
}

// Reads the text line by line, with dir as the section it is in and stmt as the statement
// collected so far. Outside a block a statement ends at a line whose last character is a
// semicolon; within -- +begin and -- +end, semicolons mean nothing and the whole block is one
// statement, as a trigger body needs.
Result<Script> parse_script(const ScriptFile& file) {
  Script s;
  auto [version, name] = TRY(parse_name(file.name));
  s.version = version;
  s.name = std::move(name);
  auto err = [&](std::string_view what) {
    return fail(ErrorKind::Invalid, fmt::format("{}: {}", file.name, what));
  };

  enum class Dir { None, Up, Down } dir = Dir::None;
  bool saw_up = false;
  bool in_block = false;
  std::string stmt;
  auto out = [&]() -> std::vector<std::string>& { return dir == Dir::Up ? s.up : s.down; };
  // Runs at each change of section and at the end of the text, so a half-finished statement is an
  // error instead of being dropped or carried into the other direction.
  auto finish_direction = [&]() -> Status {
    if (in_block) return err("-- +begin without -- +end");
    if (!blank(stmt)) return err("statement without a closing semicolon");
    stmt.clear();
    return ok();
  };

  std::string_view text = file.text;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    // The last line may lack a newline; text then becomes empty and the loop ends after this pass.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view line = rtrim(raw);
    const std::string_view marker = trim(line);

    if (marker == kUp || marker == kDown) {
      if (dir != Dir::None) TRY(finish_direction());
      if (marker == kUp) {
        if (saw_up) return err("two -- +up markers");
        saw_up = true;
        dir = Dir::Up;
      } else {
        if (!saw_up) return err("-- +down before -- +up");
        dir = Dir::Down;
      }
      continue;
    }
    if (marker == kNoForeignKeys) {
      if (dir != Dir::None) return err("-- +no-foreign-keys must come before -- +up");
      s.foreign_keys_off = true;
      continue;
    }
    if (dir == Dir::None) continue;  // lines before the up marker belong to no direction
    if (marker == kBegin) {
      if (in_block) return err("-- +begin inside -- +begin");
      if (!blank(stmt)) return err("statement without a closing semicolon before -- +begin");
      in_block = true;
      stmt.clear();
      continue;
    }
    if (marker == kEnd) {
      if (!in_block) return err("-- +end without -- +begin");
      in_block = false;
      // An empty block adds no statement.
      if (!blank(stmt)) out().push_back(std::string(trim(stmt)));
      stmt.clear();
      continue;
    }
    if (in_block) {
      // Block lines are kept raw, with their trailing blanks, since they may lie inside a string
      // literal.
      stmt.append(raw).append("\n");
      continue;
    }
    // Comment and empty lines between statements are not statements.
    if (blank(stmt) && (marker.empty() || marker.starts_with("--"))) continue;
    stmt.append(line).append("\n");
    // A comment after the semicolon keeps the statement open: "DROP TABLE a; -- old" runs on into
    // the next line.
    if (line.ends_with(';')) {
      out().push_back(std::string(trim(stmt)));
      stmt.clear();
    }
  }
  if (!saw_up) return err("no -- +up marker");
  TRY(finish_direction());
  return s;
}

// Runs SQL on the runner's connection; ctx's end interrupts it.
Status exec(const Context& ctx, Conn& conn, const std::string& sql) {
  TRY(ctx.check());
  // Clearing comes before the hook is set; the other way round it could wipe the interrupt of a
  // context that ended in between.
  conn.clear_interrupt();
  auto hook = ctx.on_done([&conn] { conn.interrupt(); });
  Status st = conn.exec_script(sql.c_str());
  // Taken off at once, so that ctx ending later cannot interrupt whatever the connection runs
  // next.
  hook.reset();
  if (!st) {
    // The caller gets the context's own error, not the interrupted statement it caused. A
    // statement that finished anyway still counts as a success.
    if (auto e = ctx.err()) return std::unexpected(*e);
  }
  return st;
}

Result<std::set<int64_t>> applied_versions(Conn& conn) {
  std::set<int64_t> out;
  sqlite3_stmt* st = nullptr;
  int rc =
      sqlite3_prepare_v2(conn.handle(), "SELECT version FROM schema_migrations", -1, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
  // Released before rc is looked at, so a read that broke off does not leak the statement.
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::unexpected(conn.last_error(rc));
  return out;
}

// The rows PRAGMA foreign_key_check reports, as one message (empty: none).
Result<std::string> foreign_key_problems(Conn& conn) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.handle(), "PRAGMA foreign_key_check", -1, &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
  std::string out;
  int count = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    // Only three rows are spelled out but all are counted: 5 problems give three descriptions and
    // " (and 2 more)".
    if (++count <= 3) {
      auto text = [&](int i) {
        const auto* p = sqlite3_column_text(st, i);
        return std::string(p ? reinterpret_cast<const char*>(p) : "");
      };
      if (!out.empty()) out += "; ";
      out += fmt::format("{} row {} refers to a missing {} row", text(0),
                         sqlite3_column_int64(st, 1), text(2));
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return std::unexpected(conn.last_error(rc));
  if (count > 3) out += fmt::format(" (and {} more)", count - 3);
  return out;
}

enum class Direction { Up, Down };

// One script in its own transaction together with its version row. On any
// failure the transaction is rolled back and foreign keys are on again.
Status run_script(const Context& ctx, Conn& conn, const Script& s, Direction dir) {
  struct ForeignKeysBack {
    Conn* conn = nullptr;
    ~ForeignKeysBack() {
      if (!conn) return;
      // A connection left without foreign keys would let later writes break
      // the references silently, so a failure here is worth a line.
      if (auto st = conn->exec_script("PRAGMA foreign_keys = ON"); !st)
        log::warn("migrate: turn foreign keys back on", {{"err", st.error()}});
    }
  } fk_back;
  if (s.foreign_keys_off) {
    // Only takes effect outside a transaction, so it comes before BEGIN.
    TRY(exec(ctx, conn, "PRAGMA foreign_keys = OFF"));
    fk_back.conn = &conn;
  }
  // IMMEDIATE takes the write lock now instead of at the first write, so the version check below
  // cannot be outdated by another process.
  TRY(exec(ctx, conn, "BEGIN IMMEDIATE"));
  auto body = [&]() -> Status {
    // Another process may have run this script since the versions were read;
    // under the write lock the answer is final.
    const bool recorded = TRY(applied_versions(conn)).contains(s.version);
    // Nothing is left to do when going up finds the version recorded, or going down finds it gone;
    // the empty transaction is just closed.
    if (recorded == (dir == Direction::Up)) return exec(ctx, conn, "COMMIT");
    for (const auto& stmt : dir == Direction::Up ? s.up : s.down) TRY(exec(ctx, conn, stmt));
    // With enforcement off, the statements could have left dangling references. The check runs
    // before COMMIT so that a failure still undoes the script.
    if (s.foreign_keys_off) {
      const std::string problems = TRY(foreign_key_problems(conn));
      if (!problems.empty())
        return fail(ErrorKind::Conflict, "foreign key check failed: " + problems);
    }
    const std::string record =
        dir == Direction::Up
            ? fmt::format("INSERT INTO schema_migrations (version) VALUES ({})", s.version)
            : fmt::format("DELETE FROM schema_migrations WHERE version = {}", s.version);
    // Shares the transaction with the script's statements, so the schema and its recorded version
    // change together or not at all.
    TRY(exec(ctx, conn, record));
    return exec(ctx, conn, "COMMIT");
  };
  Status st = body();
  // Some SQLite errors roll back by themselves and return to autocommit; a ROLLBACK would then
  // fail for want of a transaction. It is run without ctx, which may be what ended the script.
  if (!st && !sqlite3_get_autocommit(conn.handle())) {
    // The script's own error is the one returned; a failed rollback is logged.
    if (auto rb = conn.exec_script("ROLLBACK"); !rb)
      log::warn("migrate: roll back", {{"script", s.name}, {"err", rb.error()}});
  }
  return st;
}

// Copies image into the connection's database when it holds nothing yet and
// the image's versions are the scripts': a page copy instead of every
// script's statements (ALTER TABLE makes SQLite read the whole schema again
// each time, which is most of what a new database's migration costs).
Status adopt_image(const Context& ctx, Conn& conn, std::span<const unsigned char> image,
                   const std::vector<Script>& scripts) {
  TRY(ctx.check());
  {
    sqlite3_stmt* st = nullptr;
    int rc =
        sqlite3_prepare_v2(conn.handle(), "SELECT count(*) FROM sqlite_master", -1, &st, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(conn.last_error(rc));
    rc = sqlite3_step(st);
    const int64_t objects = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return std::unexpected(conn.last_error(rc));
    // Any table or index at all means the database is in use, and the copy would overwrite it.
    if (objects != 0) return ok();
  }
  sqlite3* mem = nullptr;
  if (const int rc = sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr);
      rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails, and it must still be closed.
    sqlite3_close_v2(mem);
    return fail(ErrorKind::Internal,
                fmt::format("open the migrated image: {}", sqlite3_errstr(rc)));
  }
  struct Closer {
    sqlite3* db;
    ~Closer() { sqlite3_close_v2(db); }
  } closer{mem};
  // Read-only: SQLite reads the bytes where they are and never writes them.
  const auto size = static_cast<sqlite3_int64>(image.size());
  // Without the FREEONCLOSE flag the bytes stay the caller's, so image has to outlive mem.
  if (const int rc = sqlite3_deserialize(mem, "main", const_cast<unsigned char*>(image.data()),
                                         size, size, SQLITE_DESERIALIZE_READONLY);
      rc != SQLITE_OK)
    return fail(ErrorKind::Internal,
                fmt::format("read the migrated image: {}", sqlite3_errstr(rc)));
  std::set<int64_t> wanted;
  for (const Script& s : scripts) wanted.insert(s.version);
  std::set<int64_t> held;
  {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(mem, "SELECT version FROM schema_migrations", -1, &st, nullptr) !=
        SQLITE_OK)
      return ok();  // not an image of ours: the scripts make the database
    int rc = 0;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) held.insert(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return ok();
  }
  // The sets must be equal: an image holding versions 1 to 11 is passed over when the scripts go
  // to 12, and the scripts then run from the start.
  if (held != wanted) return ok();
  sqlite3_backup* copy = sqlite3_backup_init(conn.handle(), "main", mem, "main");
  if (!copy) return std::unexpected(conn.last_error(sqlite3_errcode(conn.handle())));
  // -1 copies all pages in one step. finish is called whatever the step returned, because it frees
  // the backup object.
  const int stepped = sqlite3_backup_step(copy, -1);
  const int finished = sqlite3_backup_finish(copy);
  if (stepped != SQLITE_DONE) return std::unexpected(conn.last_error(stepped));
  if (finished != SQLITE_OK) return std::unexpected(conn.last_error(finished));
  // The copied rows carry the times from when the image was made; this replaces them with the time
  // of this database's migration.
  return exec(ctx, conn,
              "UPDATE schema_migrations SET applied_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now')");
}

std::string script_file_name(const Script& s) {
  return fmt::format("{:05}_{}.sql", s.version, s.name);
}

// Runs, in version order, each script up to target that is not recorded yet. Gaps are filled too:
// with 1 and 3 applied, script 2 still runs.
Status migrate_up(const Context& ctx, Pool& pool, std::span<const ScriptFile> files, int64_t target,
                  std::span<const unsigned char> image = {}) {
  auto scripts = parse_scripts(files);
  if (!scripts) return std::unexpected(std::move(scripts).error().wrap("migration provider"));
  auto apply = [&]() -> Status {
    auto lease = TRY(pool.checkout(ctx));
    Conn& conn = *lease.conn();
    // Has to precede the version table, which would make the database non-empty and rule the image
    // out. After a copy all versions are recorded, so the loop below finds nothing to run. The
    // copy knows no target; the one caller that passes an image asks for everything.
    if (!image.empty()) TRY_WRAP(adopt_image(ctx, conn, image, *scripts), "migrated image");
    TRY(exec(ctx, conn, kVersionTable));
    const auto applied = TRY(applied_versions(conn));
    for (const Script& s : *scripts) {
      // Stopping at the first version past the target is right only because parse_scripts sorts.
      if (s.version > target) break;
      if (applied.contains(s.version)) continue;
      if (auto st = run_script(ctx, conn, s, Direction::Up); !st)
        return std::unexpected(std::move(st).error().wrap(script_file_name(s)));
    }
    return ok();
  };
  if (auto st = apply(); !st)
    return std::unexpected(std::move(st).error().wrap("apply migrations"));
  return ok();
}

}  // namespace

Result<std::vector<Script>> parse_scripts(std::span<const ScriptFile> files) {
  std::vector<Script> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(TRY(parse_script(f)));
  std::sort(out.begin(), out.end(),
            [](const Script& a, const Script& b) { return a.version < b.version; });
  // After the sort equal versions are neighbours, so comparing adjacent pairs finds every
  // duplicate.
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      return fail(ErrorKind::Invalid, fmt::format("two scripts with version {}", out[i].version));
  return out;
}

Status migrate(const Context& ctx, Pool& pool, std::span<const ScriptFile> files) {
  return migrate_up(ctx, pool, files, INT64_MAX);
}
Status migrate(const Context& ctx, Pool& pool) {
  return migrate(ctx, pool, embedded_scripts());
}
Status migrate(const Context& ctx, Pool& pool, std::span<const unsigned char> image) {
  return migrate_up(ctx, pool, embedded_scripts(), INT64_MAX, image);
}

// Only goes up: with a version below the current one, nothing runs and nothing is undone.
Status migrate_to(const Context& ctx, Pool& pool, int64_t version,
                  std::span<const ScriptFile> files) {
  return migrate_up(ctx, pool, files, version);
}
Status migrate_to(const Context& ctx, Pool& pool, int64_t version) {
  return migrate_to(ctx, pool, version, embedded_scripts());
}

// Undoes applied versions above the given one, highest first: with 1 to 5 applied and version 3,
// it runs the down part of 5, then of 4. The given version itself stays applied.
Status migrate_down_to(const Context& ctx, Pool& pool, int64_t version,
                       std::span<const ScriptFile> files) {
  auto scripts = parse_scripts(files);
  if (!scripts) return std::unexpected(std::move(scripts).error().wrap("migration provider"));
  auto down = [&]() -> Status {
    auto lease = TRY(pool.checkout(ctx));
    Conn& conn = *lease.conn();
    // Lets a database that was never migrated pass through with nothing to undo, where reading a
    // missing table would fail.
    TRY(exec(ctx, conn, kVersionTable));
    const auto applied = TRY(applied_versions(conn));
    for (auto it = applied.rbegin(); it != applied.rend() && *it > version; ++it) {
      auto s = std::find_if(scripts->begin(), scripts->end(),
                            [v = *it](const Script& x) { return x.version == v; });
      // The search happens as each version comes up, so higher versions undone before this point
      // stay undone.
      if (s == scripts->end())
        return fail(ErrorKind::NotFound, fmt::format("no script for applied version {}", *it));
      if (auto st = run_script(ctx, conn, *s, Direction::Down); !st)
        return std::unexpected(std::move(st).error().wrap(script_file_name(*s)));
    }
    return ok();
  };
  if (auto st = down(); !st)
    return std::unexpected(std::move(st).error().wrap("roll back migrations"));
  return ok();
}
Status migrate_down_to(const Context& ctx, Pool& pool, int64_t version) {
  return migrate_down_to(ctx, pool, version, embedded_scripts());
}

// Returns the highest recorded version, which does not promise that all lower ones are applied. It
// looks for the table first and so writes nothing to a database that was never migrated.
Result<int64_t> current_version(const Context& ctx, Pool& pool) {
  auto rows = TRY(pool.query_context(
      ctx,
      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  TRY(rows.next());
  const bool exists = rows.row().int64(0) > 0;
  rows.close();
  if (!exists) return int64_t{0};
  // MAX over an empty table is NULL, which COALESCE turns into 0, the same answer as for a missing
  // table.
  auto max =
      TRY(pool.query_row_context(ctx, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations"));
  return max.row().int64(0);
}

}  // namespace vc::db

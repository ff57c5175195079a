// The schema migration runner. Scripts live in server/db/migrations/ and are
// compiled into the program (any new *.sql there is picked up by the build).
//
//   TRY(db::migrate(ctx, *pool));    // at start-up, before anything queries
//
// A script is named by a five-digit version, an underscore, a short name and
// ".sql" (00001_init.sql). Its text:
//
//   -- +no-foreign-keys      optional first line: run with foreign keys off and
//                            check them (PRAGMA foreign_key_check) before commit
//   -- +up                   the up direction starts here
//   CREATE TABLE a (id INTEGER PRIMARY KEY);
//   -- +begin                everything up to "-- +end" is one statement
//   CREATE TRIGGER t AFTER INSERT ON a BEGIN
//     UPDATE a SET id = id;
//   END;
//   -- +end
//   -- +down                 the down direction starts here
//   DROP TABLE a;
//
// Statements end at a semicolon that ends a line (trailing spaces ignored).
// Lines before "-- +up" belong to no direction. The runner records applied
// versions in its own table schema_migrations (version, applied_at); each
// script runs in a transaction of its own together with recording its
// version, so a failing script rolls back alone and those before it stay.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace vc::db {

// A script file as embedded: its file name and its bytes.
struct ScriptFile {
  std::string_view name;
  std::string_view text;
};

// The scripts of server/db/migrations/, in file-name order.
std::span<const ScriptFile> embedded_scripts();

// A script after reading: its statements per direction.
struct Script {
  int64_t version = 0;
  std::string name;  // the short name, "init"
  bool foreign_keys_off = false;
  std::vector<std::string> up;
  std::vector<std::string> down;
};

// Reads and orders script files; refuses a bad name, a duplicate version or a
// script without an up marker (an unclosed -- +begin too).
Result<std::vector<Script>> parse_scripts(std::span<const ScriptFile> files);

// Brings the database up to the newest embedded version. Errors: "migration
// provider: …" when the scripts cannot be read, "apply migrations: …" when one
// fails (that script rolled back, earlier ones kept).
Status migrate(const Context& ctx, Pool& pool);
// The same, where a database that holds nothing yet first takes image whole
// (the bytes of a database file the embedded scripts made,
// db/migrated_image.h), its versions stamped with the time they were taken:
// a new data folder is ready without running every script. An image whose
// versions are not exactly the embedded scripts' is left unused.
Status migrate(const Context& ctx, Pool& pool, std::span<const unsigned char> image);
Status migrate(const Context& ctx, Pool& pool, std::span<const ScriptFile> files);
// Applies the missing scripts up to and including version (for tests of data steps).
Status migrate_to(const Context& ctx, Pool& pool, int64_t version);
Status migrate_to(const Context& ctx, Pool& pool, int64_t version,
                  std::span<const ScriptFile> files);
// Runs the down directions of applied scripts above version, newest first.
Status migrate_down_to(const Context& ctx, Pool& pool, int64_t version);
Status migrate_down_to(const Context& ctx, Pool& pool, int64_t version,
                       std::span<const ScriptFile> files);
// The highest applied version; 0 for a database the runner never touched.
Result<int64_t> current_version(const Context& ctx, Pool& pool);

}  // namespace vc::db

/*
 * Turns SQLite result codes into Error values with a kind, answers questions about such errors,
 * and explains failures caused by a read-only folder.
 */
#include "db/errors.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/path.h"
#include "base/read_only_folder.h"

namespace vc::db {

Error sqlite_error(int extended_code, std::string message) {
  ErrorKind kind = ErrorKind::Internal;
  // The low byte holds the primary code, so extended forms such as 261 (SQLITE_BUSY_RECOVERY, 261
  // & 0xff = 5) count too.
  switch (extended_code & 0xff) {
    case SQLITE_BUSY:
      kind = ErrorKind::Busy;
      break;
    case SQLITE_FULL:
      kind = ErrorKind::DiskFull;
      break;
    default:
      break;
  }
  // Compares the whole code because the low byte is not enough: 2067 & 0xff is 19, which
  // foreign-key and not-null failures share, and those stay Internal.
  if (extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE)
    kind = ErrorKind::UniqueViolation;
  return Error(kind, std::move(message)).with_sqlite_code(extended_code);
}

bool is_unique_violation(const Error& err) {
  const int code = err.sqlite_code();
  return code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE;
}

bool is_busy(const Error& err) {
  return err.sqlite_code() != 0 && (err.sqlite_code() & 0xff) == SQLITE_BUSY;
}

bool is_disk_full(const Error& err) {
  return err.sqlite_code() != 0 && (err.sqlite_code() & 0xff) == SQLITE_FULL;
}

std::optional<std::string> read_only_folder_cause(int sqlite_code, std::string_view file) {
  const int primary = sqlite_code & 0xff;
  if ((primary != SQLITE_CANTOPEN && primary != SQLITE_READONLY) || file.empty())
    return std::nullopt;
  std::string dir(path::dir(file));
  // A bare file name has no folder part, so the current folder is checked.
  if (dir.empty()) dir = ".";
  auto why = io::read_only_reason(dir);
  if (!why) return std::nullopt;
  return fmt::format(
      "the folder {} is read-only ({}), and the database and its -wal and -shm files are written "
      "there; check the owner and permissions of the folder, and that its disk is writable",
      dir, *why);
}

}  // namespace vc::db

#include "db/errors.h"

#include <sqlite3.h>

namespace vc::db {

Error sqlite_error(int extended_code, std::string message) {
  ErrorKind kind = ErrorKind::Internal;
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

}  // namespace vc::db

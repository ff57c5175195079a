// SQLite errors as vc::Error values, and the tests callers branch on.
//
//   auto lib = q.get_library(ctx, id);
//   if (!lib && lib.error().is(db::kNoRows)) return not_found();
//   if (!st && db::is_unique_violation(st.error())) return conflict("that path is taken");
//
// Statements return SQLite's message unchanged (sqlite3_errmsg) with the
// extended result code in Error::sqlite_code(), which survives wrapping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::db {

// What a one-row statement returns when nothing matches.
inline const Sentinel kNoRows{ErrorKind::NotFound, "sql: no rows in result set"};
// Any use of a pool after close() began.
inline const Sentinel kClosed{ErrorKind::Unavailable, "sql: database is closed"};

// An Error for an SQLite result code: the message as given, the kind from the
// code (busy → Busy, full → DiskFull, primary-key/unique constraint →
// UniqueViolation, anything else Internal) and sqlite_code() set.
Error sqlite_error(int extended_code, std::string message);

// True when the first SQLite error in the chain is a primary-key or unique
// constraint failure (1555, 2067); false for other constraints and for errors
// that carry no SQLite code.
bool is_unique_violation(const Error& err);
// Primary code 5 (SQLITE_BUSY and its extended forms); SQLITE_LOCKED is not busy.
bool is_busy(const Error& err);
// Primary code 13 (SQLITE_FULL).
bool is_disk_full(const Error& err);

// For a database file that could not be made, opened or written (primary
// codes SQLITE_CANTOPEN and SQLITE_READONLY) in a folder that is read-only,
// the cause in words: "the folder <dir> is read-only (…), and the database
// and its -wal and -shm files are written there; check …". SQLite's own
// words name the symptom instead: "attempt to write a readonly database",
// or "unable to open database file" with the ENOENT of a -wal or -shm file
// it could neither make nor find. Nothing when the folder may be written.
std::optional<std::string> read_only_folder_cause(int sqlite_code, std::string_view file);

}  // namespace vc::db

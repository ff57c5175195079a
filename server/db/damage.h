// A damaged database file: what any statement that met a damaged page
// leaves noted, the check that reads every page once, and the words a
// person is given.
//
//   if (!db::damage_of(pool).empty()) health.warning = db::kDamagedSentence;
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

class Pool;

// What a request that met a damaged page answers, and what the health
// check says once one was met: the file named in the log, never to a client.
inline constexpr std::string_view kDamagedSentence =
    "the server's database file is damaged; restore it from a backup";

// SQLite's codes for a damaged file (primary SQLITE_CORRUPT and
// SQLITE_NOTADB), which no retry mends.
bool is_damage_code(int sqlite_code);
// The first SQLite error in the chain says the file is damaged.
bool is_damaged(const Error& err);

// SQLite's words for the first damage any statement or check_pages met in
// the pool's file (each connection notes it on its pool, Conn::note_damage) ("database disk image
// is malformed"); empty while none.
std::string damage_of(const Pool& pool);

// Reads every page of the pool's file once (SQLite's quick check, which
// leaves out comparing each index with its table) on one connection with a
// lean page cache, and notes damage as a statement that met it would. Reads
// only; ends early when ctx does. The error names the file and the first
// fault.
Status check_pages(const Context& ctx, Pool& pool);

}  // namespace vc::db

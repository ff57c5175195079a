// The time text every time column holds: UTC, three millisecond digits and a
// literal "Z" (2026-03-05T07:08:09.120Z), the same text SQLite writes with
// strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), so stored times compare as text.
//
//   q.exec(ctx, "UPDATE libraries SET last_scanned_at = ? WHERE id = ?", db::format_time(t), id);
//   vc::Time seen = db::parse_time(row.last_scanned_at.value_or(""));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace vc::db {

// UTC with exactly three fraction digits, cut (not rounded); the zero time
// gives 0001-01-01T00:00:00.000Z.
std::string format_time(Time t);
// RFC 3339 (fraction and numeric offset allowed; the offset is kept). Empty or
// unreadable text gives the zero time, never an error.
Time parse_time(std::string_view text);
// Absent stays absent; text that parse_time reads as the zero time is absent too.
std::optional<Time> parse_time_ptr(const std::optional<std::string>& text);

}  // namespace vc::db

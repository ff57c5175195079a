/*
 * Builds the two internal errors a failed row scan returns: one names the column and the reason,
 * the other the column and field counts.
 */
#include "db/scan.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vc::db::detail {

Error scan_error(const Row& row, int col, std::string_view what) {
  return Error::internal(
      fmt::format("sql: scan column {} ({}): {}", col, vc::quote(row.column_name(col)), what));
}

Error column_count_error(const Row& row, size_t members, std::string_view type) {
  return Error::internal(
      fmt::format("sql: {} columns into {} fields of {}", row.column_count(), members, type));
}

}  // namespace vc::db::detail

#include "db/time_text.h"

namespace vc::db {

std::string format_time(Time t) {
  return format_rfc3339_milli(t.utc());
}

Time parse_time(std::string_view text) {
  if (text.empty()) return Time();
  auto t = parse_rfc3339(text);
  return t ? *t : Time();
}

std::optional<Time> parse_time_ptr(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Time t = parse_time(*text);
  if (t.is_zero()) return std::nullopt;
  return t;
}

}  // namespace vc::db

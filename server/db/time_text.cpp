#include "db/time_text.h"

#include <array>
#include <chrono>
#include <utility>

namespace vc::db {

std::string format_time(Time t) {
  return format_rfc3339_milli(t.utc());
}

namespace {

// The stored form (format_time's text) read by the position of its fields:
// most time text read back is this, and scans read it row by row. Anything
// else, or fields out of range, goes to the general parser.
std::optional<Time> parse_stored(std::string_view t) {
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z')
    return std::nullopt;
  static constexpr std::array<std::pair<size_t, size_t>, 7> kFields = {
      {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}}};
  std::array<int64_t, 7> v{};
  for (size_t i = 0; i < kFields.size(); ++i)
    for (size_t k = kFields[i].first; k < kFields[i].first + kFields[i].second; ++k) {
      if (t[k] < '0' || t[k] > '9') return std::nullopt;
      v[i] = v[i] * 10 + (t[k] - '0');
    }
  const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(v[0])),
                                        std::chrono::month(static_cast<unsigned>(v[1])),
                                        std::chrono::day(static_cast<unsigned>(v[2]))};
  if (v[0] == 0 || !day.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  const int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  return Time::from_unix_milli((((days * 24 + v[3]) * 60 + v[4]) * 60 + v[5]) * 1000 + v[6]);
}

}  // namespace

Time parse_time(std::string_view text) {
  if (text.empty()) return Time();
  if (auto stored = parse_stored(text)) return *stored;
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

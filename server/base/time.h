// Time and duration vocabulary. vc::Time covers year 1 to far beyond 9999 with
// nanoseconds, so the zero time 0001-01-01T00:00:00Z (which stored and wire
// formats use for "no time") is an ordinary value; it also remembers the UTC
// offset it was read or made in, so formatting gives back what was parsed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static Time now();
  static Time from_unix(int64_t sec, int64_t nsec = 0);
  static Time from_unix_milli(int64_t ms);
  static Time from_sys(std::chrono::system_clock::time_point tp);
  // Civil fields in the given offset (seconds east of UTC). Out-of-range
  // fields are normalised (month 13 → January of the next year).
  static Time from_civil(int64_t year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0, int64_t nanosecond = 0, int offset_seconds = 0);

  bool is_zero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t unix() const;
  int64_t unix_milli() const;
  int64_t unix_nano() const;  // saturates outside ±292 years of 1970
  std::chrono::system_clock::time_point to_sys() const;

  int offset() const { return offset_; }  // seconds east of UTC
  Time utc() const { return in_offset(0); }
  Time in_offset(int offset_seconds) const;
  Time local() const;  // the machine's zone at that instant

  // Civil fields in this time's own offset.
  int64_t year() const;
  int month() const;  // 1..12
  int day() const;    // 1..31
  int hour() const;
  int minute() const;
  int second() const;
  int nanosecond() const { return nsec_; }
  int weekday() const;  // 0 = Sunday
  int yearday() const;  // 1..366

  Time add(Duration d) const;
  Time add_date(int years, int months, int days) const;
  Duration since(Time earlier) const;  // this − earlier, saturating
  Time truncate_to_millis() const;

  // Ordered by instant; the offset does not take part.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// "2006-01-02T15:04:05Z07:00": whole seconds, Z or a ±hh:mm offset.
std::string format_rfc3339(Time t);
// As above with the fraction to the nanosecond, trailing zeros dropped.
std::string format_rfc3339_nano(Time t);
// As above with exactly three fraction digits (cut, not rounded).
std::string format_rfc3339_milli(Time t);
// Date, "T", time of day, optional fraction ("." or "," and 1..9+ digits;
// digits past the ninth are dropped), then "Z" or ±hh:mm. Keeps the offset.
Result<Time> parse_rfc3339(std::string_view text);

// IMF-fixdate, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string format_http_date(Time t);
// IMF-fixdate, RFC 850 and asctime forms, as HTTP recipients must accept.
Result<Time> parse_http_date(std::string_view text);

// Duration text as operators write it and messages show it: "1h30m0s",
// "1m0s", "1.5s", "300ms", "0s".
std::string format_duration(Duration d);
// The same text appended to out, with no allocation of its own.
void append_duration(std::string& out, Duration d);
// The same text written at out, which has room for kDurationChars; returns
// its length. The longest is "-2562047h47m16.854775808s".
inline constexpr size_t kDurationChars = 32;
size_t duration_chars(Duration d, char* out);
// "300ms", "1.5h", "2h45m", "-1m", "0"; units ns us µs ms s m h.
Result<Duration> parse_duration(std::string_view text);

// An injectable clock: services read time and sleep through it so tests can
// drive them with a fake one.
class Context;
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() = 0;
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // Sleeps for d or until ctx ends; false when ctx ended first.
  virtual bool sleep(const Context& ctx, Duration d) = 0;
};

// The real clock.
Clock& system_clock();

}  // namespace vc

/*
 * Converts between instants, calendar fields and text, and reads and writes durations. An instant
 * is held as seconds since year 1 plus nanoseconds kept within 0 to 999,999,999, a rule that
 * comparison, formatting and arithmetic rely on. Calendar fields come from adding the stored UTC
 * offset to the Unix seconds and splitting the sum into days and seconds of the day; from_civil
 * goes the other way and folds out-of-range fields. The parsers check their text and then build
 * through from_civil, so ranges that must be refused have to be tested before that call.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/context.h"
#include "base/text.h"

namespace vc {
namespace {

constexpr int64_t kUnixToInternal = 62135596800;  // 0001-01-01 → 1970-01-01
constexpr int64_t kSecPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Eras are 400-year blocks of 146097 days. The - 399 makes the division round down for negative
  // years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y;
  int m, d;
};

// The inverse of days_from_civil, with the same March-based years. Day 0 becomes 719468, which is
// era 4 and doe 135080; that gives yoe 369, doy 306 and mp 10, hence 1 January, and the last line
// moves the year from 1969 to 1970.
Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far in the era before dividing by 365; without this the
  // last days of a long run of years would count as the next year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

// Rounds down where C++ division rounds towards zero. One second before 1970 must fall on day -1:
// -1 / 86400 is 0, but floor_div gives -1.
int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// For a positive b the result lies within 0 to b - 1, so second -1 is second 86399 of its day,
// 23:59:59.
int64_t floor_mod(int64_t a, int64_t b) {
  return a - floor_div(a, b) * b;
}

// The offset is cut to whole minutes: 19800 gives "+05:30" and -12600 gives "-03:30". Hours and
// minutes are taken from the absolute value, so the sign is written once.
void append_offset(std::string& out, int offset) {
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  char sign = offset < 0 ? '-' : '+';
  int abs = offset < 0 ? -offset : offset;
  // The hand-written form below has room for two hour digits, so offsets of 100 hours or more go
  // through fmt.
  if (abs / 3600 > 99) {
    out += fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs / 60) % 60);
    return;
  }
  const int hours = abs / 3600, minutes = (abs / 60) % 60;
  const char text[] = {
      sign, static_cast<char>('0' + hours / 10),   static_cast<char>('0' + hours % 10),
      ':',  static_cast<char>('0' + minutes / 10), static_cast<char>('0' + minutes % 10)};
  out.append(text, sizeof text);
}

// Times are written on every answer and log line: the calendar is worked
// out once and the digits put down by hand (years outside 0–9999 through
// fmt, which writes them the same way).
std::string format_base(Time t) {
  // Adding the offset first makes the plain day split below give wall-clock fields; the same
  // instant at another offset may show another date.
  const int64_t local = t.unix() + t.offset();
  const Civil c = civil_from_days(floor_div(local, kSecPerDay));
  const auto in_day = static_cast<int>(floor_mod(local, kSecPerDay));
  const int hour = in_day / 3600, minute = in_day / 60 % 60, second = in_day % 60;
  // The array below holds exactly four year digits and no sign.
  if (c.y < 0 || c.y > 9999)
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, hour, minute,
                       second);
  const auto y = static_cast<int>(c.y);
  auto digit = [](int v) { return static_cast<char>('0' + v); };
  const char text[] = {digit(y / 1000),
                       digit(y / 100 % 10),
                       digit(y / 10 % 10),
                       digit(y % 10),
                       '-',
                       digit(c.m / 10),
                       digit(c.m % 10),
                       '-',
                       digit(c.d / 10),
                       digit(c.d % 10),
                       'T',
                       digit(hour / 10),
                       digit(hour % 10),
                       ':',
                       digit(minute / 10),
                       digit(minute % 10),
                       ':',
                       digit(second / 10),
                       digit(second % 10)};
  return std::string(text, sizeof text);
}

class SystemClock final : public Clock {
 public:
  Time now() override { return Time::now(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  // The wait's answer is turned round, since a sleep reports true when it ran its full length and
  // false when the context ended first.
  bool sleep(const Context& ctx, Duration d) override { return !ctx.wait_for(d); }
};

}  // namespace

Time Time::now() {
  return from_sys(std::chrono::system_clock::now());
}

Time Time::from_unix(int64_t sec, int64_t nsec) {
  // Accepts any nanosecond count, negative or above a second, and carries it into the seconds.
  // from_unix(0, -1) is stored as second -1 with 999,999,999 nanoseconds.
  sec += floor_div(nsec, 1'000'000'000);
  nsec = floor_mod(nsec, 1'000'000'000);
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::from_unix_milli(int64_t ms) {
  // Floored parts keep times before 1970 right: -1 ms becomes second -1 and 999 ms.
  return from_unix(floor_div(ms, 1000), floor_mod(ms, 1000) * 1'000'000);
}

Time Time::from_sys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // The whole count goes in as nanoseconds, and from_unix splits it into seconds and remainder.
  return from_unix(0, ns);
}

Time Time::from_civil(int64_t year, int month, int day, int hour, int minute, int second,
                      int64_t nanosecond, int offset_seconds) {
  // Normalise the month first; days, hours and the rest fold into seconds.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Done on a zero-based month: month 13 is m0 = 12, which adds a year and leaves January; month 0
  // becomes December of the year before.
  year += floor_div(m0, 12);
  m0 = floor_mod(m0, 12);
  // The day is counted from the first of the month, so a day past the month's end runs on: 30
  // February 2023 becomes 2 March.
  int64_t days = days_from_civil(year, m0 + 1, 1) + (day - 1);
  // The fields are local, so the offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00 UTC.
  // Hours and minutes are widened first so that large values do not overflow int.
  int64_t unix =
      days * kSecPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset_seconds;
  Time t = from_unix(unix, nanosecond);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::unix() const {
  return sec_ - kUnixToInternal;
}

int64_t Time::unix_milli() const {
  // nsec_ is never negative, so this rounds down before 1970 as well: second -1 with 999,999,999
  // nanoseconds gives -1.
  return unix() * 1000 + nsec_ / 1'000'000;
}

int64_t Time::unix_nano() const {
  const int64_t u = unix();
  // The limits stand a second inside the representable range, so that the multiplication and the
  // added nsec_ cannot overflow.
  if (u > INT64_MAX / 1'000'000'000 - 1) return INT64_MAX;
  if (u < INT64_MIN / 1'000'000'000 + 1) return INT64_MIN;
  return u * 1'000'000'000 + nsec_;
}

std::chrono::system_clock::time_point Time::to_sys() const {
  // Goes through unix_nano, so an instant beyond its range, the zero time included, comes out
  // clamped to the nearest end.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_nano())));
}

Time Time::in_offset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::local() const {
  time_t tt = static_cast<time_t>(unix());
  struct tm tm {};
  localtime_r(&tt, &tm);
  // The result carries a fixed offset, not a zone: later arithmetic on it does not follow a change
  // to or from summer time.
  return in_offset(static_cast<int>(tm.tm_gmtoff));
}

namespace {
int64_t local_seconds(int64_t sec, int offset) {
  return sec + offset;
}
}  // namespace

int64_t Time::year() const {
  return civil_from_days(floor_div(local_seconds(unix(), offset_), kSecPerDay)).y;
}
int Time::month() const {
  return civil_from_days(floor_div(local_seconds(unix(), offset_), kSecPerDay)).m;
}
int Time::day() const {
  return civil_from_days(floor_div(local_seconds(unix(), offset_), kSecPerDay)).d;
}
int Time::hour() const {
  return static_cast<int>(floor_mod(local_seconds(unix(), offset_), kSecPerDay) / 3600);
}
int Time::minute() const {
  // The offset has to be added before the minutes are taken, since offsets such as +05:30 shift
  // them too.
  return static_cast<int>(floor_mod(local_seconds(unix(), offset_), 3600) / 60);
}
int Time::second() const {
  return static_cast<int>(floor_mod(local_seconds(unix(), offset_), 60));
}
// Day 0 gives 4, and the floored remainder keeps earlier days in range: day -1 gives 3, a
// Wednesday.
int Time::weekday() const {
  // 1970-01-01 was a Thursday (4).
  return static_cast<int>(floor_mod(floor_div(local_seconds(unix(), offset_), kSecPerDay) + 4, 7));
}
int Time::yearday() const {
  int64_t days = floor_div(local_seconds(unix(), offset_), kSecPerDay);
  Civil c = civil_from_days(days);
  // Subtracts 1 January of the same local year, then adds 1 so that the count starts at 1.
  return static_cast<int>(days - days_from_civil(c.y, 1, 1) + 1);
}

Time Time::add(Duration d) const {
  Time t = *this;
  int64_t ns = d.count();
  t.sec_ += ns / 1'000'000'000;
  // Both division and remainder round towards zero, so n lies between -1 s and 2 s and one carry
  // is enough. Adding -1.5 s to x.2 s takes off a second, leaves n at -0.3 s, then borrows another
  // second and ends with 0.7 s.
  int64_t n = t.nsec_ + ns % 1'000'000'000;
  if (n >= 1'000'000'000) {
    ++t.sec_;
    n -= 1'000'000'000;
  } else if (n < 0) {
    --t.sec_;
    n += 1'000'000'000;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Time Time::add_date(int years, int months, int days) const {
  // Works on calendar fields and lets from_civil fold the excess: 31 January plus one month is 31
  // February, which becomes 3 March, or 2 March in a leap year. The offset and the time of day
  // stay.
  return from_civil(year() + years, month() + months, day() + days, hour(), minute(), second(),
                    nsec_, offset_);
}

Duration Time::since(Time earlier) const {
  // 128 bits because the gap from the zero time to 1970 is already about 6.2e19 ns, beyond the
  // 9.2e18 that int64_t holds. Measuring from the zero time to a present-day instant therefore
  // gives the largest Duration.
  __int128 diff =
      static_cast<__int128>(sec_ - earlier.sec_) * 1'000'000'000 + (nsec_ - earlier.nsec_);
  if (diff > INT64_MAX) return Duration(INT64_MAX);
  if (diff < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(diff));
}

Time Time::truncate_to_millis() const {
  Time t = *this;
  // nsec_ counts forward from its second, so this moves to the earlier millisecond on both sides
  // of 1970.
  t.nsec_ = nsec_ - nsec_ % 1'000'000;
  return t;
}

std::string format_rfc3339(Time t) {
  std::string out = format_base(t);
  append_offset(out, t.offset());
  return out;
}

std::string format_rfc3339_nano(Time t) {
  std::string out = format_base(t);
  if (t.nanosecond() != 0) {
    // Filled from the right with leading zeros kept: 1500 ns is "000001500", trimmed to
    // ".0000015". A nonzero count leaves at least one digit after the point.
    std::string frac(9, '0');
    for (int i = 8, v = t.nanosecond(); i >= 0; --i, v /= 10)
      frac[i] = static_cast<char>('0' + v % 10);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  append_offset(out, t.offset());
  return out;
}

std::string format_rfc3339_milli(Time t) {
  std::string out = format_base(t);
  const int milli = t.nanosecond() / 1'000'000;
  const char text[] = {'.', static_cast<char>('0' + milli / 100),
                       static_cast<char>('0' + milli / 10 % 10),
                       static_cast<char>('0' + milli % 10)};
  out.append(text, sizeof text);
  append_offset(out, t.offset());
  return out;
}

namespace {

// A reading position over borrowed text. Both readers move it on success and leave it where it was
// on a mismatch, so alternatives such as 'T' or 't' can be tried in turn; out is written on
// success only.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool digits(int n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool lit(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  bool done() const { return i == s.size(); }
};

// m must be within 1 to 12, as it indexes the table.
int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

Error bad_time(std::string_view text) {
  return Error::invalid("cannot parse " + quote(text) + " as a time");
}

}  // namespace

Result<Time> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d))
    return fail(bad_time(text));
  if (!(c.lit('T') || c.lit('t'))) return fail(bad_time(text));
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s))
    return fail(bad_time(text));
  int64_t nanos = 0;
  if (c.lit('.') || c.lit(',')) {
    int n = 0;
    // The weight of the next digit in nanoseconds: ".5" adds 5 * 100,000,000. After nine digits it
    // reaches 0, and further digits are passed over without being added.
    int64_t scale = 100'000'000;
    while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
      if (scale > 0) {
        nanos += (text[c.i] - '0') * scale;
        scale /= 10;
      }
      ++c.i;
      ++n;
    }
    // A separator with no digit after it is refused.
    if (n == 0) return fail(bad_time(text));
  }
  int offset = 0;
  if (c.lit('Z') || c.lit('z')) {
    offset = 0;
  } else if (c.i < text.size() && (text[c.i] == '+' || text[c.i] == '-')) {
    int sign = text[c.i] == '-' ? -1 : 1;
    ++c.i;
    int oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return fail(bad_time(text));
    if (oh > 23 || om > 59) return fail(bad_time(text));
    // The sign covers hours and minutes together: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail(bad_time(text));
  }
  if (!c.done()) return fail(bad_time(text));
  // from_civil would quietly turn 30 February into a day in March, so the ranges are tested here.
  // The month comes before days_in_month, which indexes by it. Second 60 is refused, so leap
  // seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 59)
    return fail(bad_time(text));
  return Time::from_civil(y, mo, d, h, mi, s, nanos, offset);
}

namespace {
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string format_http_date(Time t) {
  // The text ends in a fixed "GMT", so the fields have to be read at offset zero.
  Time u = t.utc();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDayNames[u.weekday()],
                     u.day(), kMonthNames[u.month() - 1], u.year(), u.hour(), u.minute(),
                     u.second());
}

Result<Time> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(text);
  static constexpr const char* kLayouts[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  for (const char* layout : kLayouts) {
    // A new tm for each layout, since a failed attempt may have filled some of its fields.
    struct tm tm {};
    const char* end = strptime(s.c_str(), layout, &tm);
    // strptime stops where the layout ends, so text left over has to be refused here.
    if (end != nullptr && *end == '\0') {
      // tm counts years from 1900 and months from 0. The weekday that was read takes no part in
      // the result.
      return Time::from_civil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec);
    }
  }
  return fail(bad_time(text));
}

size_t duration_chars(Duration d, char* out) {
  char* at = out;
  const auto put = [&](std::string_view s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  };
  const int64_t ns = d.count();
  if (ns == 0) {
    put("0s");
    return 2;
  }
  if (ns < 0) *at++ = '-';
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again after
  // it, in unsigned arithmetic: -5 becomes 4 and then 5.
  const uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  // Written in place: out has room for the longest text.
  const auto whole = [&](uint64_t v) { at = std::to_chars(at, out + kDurationChars, v).ptr; };
  // v in units of 10^places, with its fraction's trailing zeros left out.
  const auto frac = [&](uint64_t v, int places) {
    uint64_t unit = 1;
    for (int i = 0; i < places; ++i) unit *= 10;
    whole(v / unit);
    uint64_t rem = v % unit;
    if (rem == 0) return;
    char digits[20];
    for (int i = places - 1; i >= 0; --i, rem /= 10) digits[i] = static_cast<char>('0' + rem % 10);
    int n = places;
    while (digits[n - 1] == '0') --n;
    *at++ = '.';
    put(std::string_view(digits, static_cast<size_t>(n)));
  };
  if (u < 1'000'000'000) {
    // Sub-second durations use a smaller unit so that 300ms stays "300ms".
    if (u < 1000) {
      whole(u);
      put("ns");
    } else if (u < 1'000'000) {
      frac(u, 3);
      put("µs");
    } else {
      frac(u, 6);
      put("ms");
    }
    return static_cast<size_t>(at - out);
  }
  // Seconds keep their fraction in nanoseconds while minutes and hours are whole: 90.5 s gives 1
  // minute and 30,500,000,000 ns, written "1m30.5s".
  const uint64_t secs_ns = u % 60'000'000'000ULL;
  uint64_t mins = u / 60'000'000'000ULL;
  if (mins > 0) {
    if (const uint64_t hours = mins / 60; hours > 0) {
      whole(hours);
      *at++ = 'h';
    }
    // Written even when 0 once there are hours, so one hour reads "1h0m0s".
    whole(mins % 60);
    *at++ = 'm';
  }
  frac(secs_ns, 9);
  *at++ = 's';
  return static_cast<size_t>(at - out);
}

void append_duration(std::string& out, Duration d) {
  char text[kDurationChars];
  out.append(text, duration_chars(d, text));
}

std::string format_duration(Duration d) {
  std::string out;
  append_duration(out, d);
  return out;
}

Result<Duration> parse_duration(std::string_view text) {
  auto bad = [&] { return fail(Error::invalid("time: invalid duration " + quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero may stand without a unit, also after a sign; other numbers need one.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  // Each round reads one number with its unit and adds it to the total: "1h30m" adds 3600e9 and
  // 1800e9 ns. Units may come in any order and may repeat.
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool any = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    long double fraction = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        fraction += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    // At least one digit is needed on either side of the point: "1.s" and ".5s" pass, ".s" does
    // not.
    if (!any) return bad();
    // The unit runs to the next digit or point, so in "1h30m" it ends before the 3; an empty or
    // unknown unit is refused below.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double scale;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      scale = 1e3L;
    else if (unit == "ms")
      scale = 1e6L;
    else if (unit == "s")
      scale = 1e9L;
    else if (unit == "m")
      scale = 60e9L;
    else if (unit == "h")
      scale = 3600e9L;
    else
      return bad();
    total += (whole + fraction) * scale;
    // Tested after each term and before the conversion to int64_t, so an overlong duration is an
    // error and does not wrap. The sign is applied later, so the same limit holds for negative
    // text.
    if (total > static_cast<long double>(INT64_MAX)) return bad();
    s.remove_prefix(u);
  }
  // Parts of a nanosecond are rounded to the nearest: "0.6ns" gives 1.
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Duration(neg ? -ns : ns);
}

Clock& system_clock() {
  // Built on the first call and shared by all callers, who must not delete it; the language makes
  // that first construction thread-safe.
  static SystemClock clock;
  return clock;
}

}  // namespace vc

/*
 * Turns a compiled zone file into a list of offset changes plus a closing rule, and answers offset
 * questions from them. Zone::load checks the name, reads the whole file, fills the transitions and
 * hands the footer to parse_rule. offset_at then picks between the offset before the first
 * transition, the transitions themselves and rule_offset_at, and at_local works back from wall
 * time by asking offset_at. The queries are const and change nothing that load set.
 */
#include "base/zone.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vc {

namespace {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '/') return false;
  size_t start = 0;
  // The bound is <= so that a trailing slash is caught: for "Europe/" start becomes 7, the size,
  // and the extra pass sees an empty part and refuses the name.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '+' &&
          c != '.')
        return false;
    start = slash + 1;
  }
  return true;
}

// Reads a big-endian integer; the caller must have checked that at + bytes lies inside d.
// Four-byte values are narrowed to 32 bits first to keep their sign: FF FF B9 B0 is -18000, not
// 4294949296.
int64_t be(const std::string& d, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  if (bytes == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Days from 1970-01-01 of a civil date.
int64_t days_from_civil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted by 399 to keep yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Parser {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  // The '\0' at the end lets callers compare the next character without testing done() first.
  char peek() const { return done() ? '\0' : s[i]; }
  bool name() {
    if (peek() == '<') {
      const size_t end = s.find('>', i);
      if (end == std::string_view::npos) return false;
      i = end + 1;
      return true;
    }
    const size_t start = i;
    while (!done() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
    return i - start >= 3;
  }
  bool number(int& out) {
    const size_t start = i;
    int v = 0;
    while (!done() && std::isdigit(static_cast<unsigned char>(s[i]))) v = v * 10 + (s[i++] - '0');
    out = v;
    return i > start;
  }
  // [+-]hh[:mm[:ss]] as seconds.
  bool clock(int& out) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') sign = s[i++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!number(h)) return false;
    if (peek() == ':') {
      ++i;
      if (!number(m)) return false;
      if (peek() == ':') {
        ++i;
        if (!number(sec)) return false;
      }
    }
    // The sign covers minutes and seconds too: "-3:30" is -12600.
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
};

}  // namespace

// Writes into z as it reads, so a failure can leave z half filled; load then clears has_rule_ and
// has_dst_. "EST5EDT,M3.2.0,M11.1.0" gives a standard offset of -18000 and, with no second offset
// written, a daylight offset one hour ahead, -14400.
Status parse_rule(std::string_view text, Zone& z) {
  Parser p{text};
  const Error bad(ErrorKind::Invalid, fmt::format("zone rule {:?} not understood", text));
  int off = 0;
  if (!p.name() || !p.clock(off)) return fail(bad);
  z.std_offset_ = -off;  // POSIX offsets are west of Greenwich
  z.has_rule_ = true;
  if (p.done()) return ok();
  if (!p.name()) return fail(bad);
  z.has_dst_ = true;
  z.dst_offset_ = z.std_offset_ + 3600;
  if (p.peek() != ',' && !p.done()) {
    if (!p.clock(off)) return fail(bad);
    z.dst_offset_ = -off;
  }
  if (p.peek() != ',') return fail(bad);
  for (Zone::ChangePoint* cp : {&z.dst_start_, &z.dst_end_}) {
    if (p.peek() != ',') return fail(bad);
    ++p.i;
    if (p.peek() == 'M') {
      ++p.i;
      cp->kind = 'M';
      if (!p.number(cp->month) || p.peek() != '.') return fail(bad);
      ++p.i;
      if (!p.number(cp->week) || p.peek() != '.') return fail(bad);
      ++p.i;
      if (!p.number(cp->weekday)) return fail(bad);
      // days_in_month indexes its table by month, so the range is enforced here. number() reads no
      // sign, so weekday needs only an upper bound.
      if (cp->month < 1 || cp->month > 12 || cp->week < 1 || cp->week > 5 || cp->weekday > 6)
        return fail(bad);
    } else if (p.peek() == 'J') {
      ++p.i;
      cp->kind = 'J';
      if (!p.number(cp->day)) return fail(bad);
    } else {
      cp->kind = 'D';
      if (!p.number(cp->day)) return fail(bad);
    }
    // Without a "/" part the time stays at its default of 7200, 02:00 on the wall clock.
    if (p.peek() == '/') {
      ++p.i;
      if (!p.clock(cp->time)) return fail(bad);
    }
  }
  return ok();
}

Result<Zone> Zone::load(std::string_view name, std::string_view root) {
  Zone z;
  if (name.empty() || name == "UTC") return z;
  if (!valid_name(name))
    return fail(ErrorKind::Invalid, fmt::format("unknown time zone {:?}", name));
  const std::string path = fmt::format("{}/{}", root, name);
  // A folder of zones ("America") is no zone; reading one would throw.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return fail(ErrorKind::Invalid, fmt::format("unknown time zone {:?}", name));
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(ErrorKind::Invalid, fmt::format("unknown time zone {:?}", name));
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Error bad(ErrorKind::Invalid, fmt::format("time zone {:?}: not a zone file", name));
  if (d.size() < 44 || d.compare(0, 4, "TZif") != 0) return fail(bad);
  const char version = d[4];
  // Header counts: isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt.
  auto counts = [&](size_t at, int64_t c[6]) {
    for (int k = 0; k < 6; ++k) c[k] = be(d, at + 20 + 4 * k, 4);
  };
  int64_t c[6];
  counts(0, c);
  auto block_size = [](const int64_t c[6], int tbytes) {
    return c[3] * tbytes + c[3] + c[4] * 6 + c[5] + c[2] * (tbytes + 4) + c[1] + c[0];
  };
  size_t at = 44;
  int tbytes = 4;
  // From version 2 on, a block with 4-byte times comes first and is skipped; a second header and a
  // block with 8-byte times follow, and only those are used.
  if (version >= '2') {
    at += block_size(c, 4);
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return fail(bad);
    counts(at, c);
    at += 44;
    tbytes = 8;
  }
  for (int k = 0; k < 6; ++k)
    if (c[k] < 0 || c[k] > 100000) return fail(bad);
  // The reads of times, type indexes and offsets below rely on this check, which in turn needs the
  // counts bounded above.
  if (d.size() < at + block_size(c, tbytes)) return fail(bad);
  const int64_t timecnt = c[3], typecnt = c[4];
  if (typecnt < 1) return fail(bad);
  const size_t times_at = at, index_at = at + timecnt * tbytes, types_at = index_at + timecnt;
  std::vector<int> offsets(typecnt);
  for (int64_t k = 0; k < typecnt; ++k) offsets[k] = static_cast<int>(be(d, types_at + 6 * k, 4));
  for (int64_t k = 0; k < timecnt; ++k) {
    const auto type = static_cast<unsigned char>(d[index_at + k]);
    if (type >= typecnt) return fail(bad);
    z.transitions_.push_back({be(d, times_at + k * tbytes, tbytes), offsets[type]});
  }
  z.first_offset_ = offsets[0];
  if (version >= '2') {
    const size_t footer = at + block_size(c, tbytes);
    if (footer < d.size() && d[footer] == '\n') {
      const size_t end = d.find('\n', footer + 1);
      const std::string_view rule =
          std::string_view(d).substr(footer + 1, end == std::string::npos ? 0 : end - footer - 1);
      // A rule that cannot be read leaves the last transition's offset in force.
      if (!rule.empty() && !parse_rule(rule, z)) z.has_rule_ = z.has_dst_ = false;
    }
  }
  return z;
}

int Zone::rule_offset_at(int64_t unix) const {
  if (!has_dst_) return std_offset_;
  // The change points of the year the instant falls in (by standard time).
  const Time local = Time::from_unix(unix).in_offset(std_offset_);
  const int64_t year = local.year();
  // A change is written in the wall time shown just before it, hence offset_before. M3.2.0 in New
  // York in 2026 is March 8, 02:00 at -18000, which is 07:00 UTC.
  auto change_at = [&](const ChangePoint& cp, int offset_before) {
    int64_t day = 0;
    if (cp.kind == 'M') {
      const int64_t first = days_from_civil(year, cp.month, 1);
      const int first_wd = static_cast<int>(((first % 7) + 11) % 7);  // 1970-01-01 was Thursday
      // Week 5 means the last such weekday, so a day past the month's end steps back by sevens.
      // For M10.5.0 in 2026 the month starts on a Thursday (4): 1 + 3 + 28 is 32, which becomes
      // October 25.
      int mday = 1 + (cp.weekday - first_wd + 7) % 7 + (cp.week - 1) * 7;
      while (mday > days_in_month(year, cp.month)) mday -= 7;
      day = days_from_civil(year, cp.month, mday);
    } else if (cp.kind == 'J') {
      day = days_from_civil(year, 1, 1) + cp.day - 1;
      // J days never count February 29, so J60 is March 1 in leap years too.
      if (leap(year) && cp.day >= 60) ++day;
    } else {
      day = days_from_civil(year, 1, 1) + cp.day;
    }
    return day * 86400 + cp.time - offset_before;
  };
  const int64_t start = change_at(dst_start_, std_offset_);
  const int64_t end = change_at(dst_end_, dst_offset_);
  // Where daylight time runs across New Year, start falls after end, and daylight time is
  // everything outside the stretch from end to start.
  const bool in_dst = start < end ? (unix >= start && unix < end) : !(unix >= end && unix < start);
  return in_dst ? dst_offset_ : std_offset_;
}

int Zone::offset_at(int64_t unix) const {
  if (transitions_.empty()) return has_rule_ ? rule_offset_at(unix) : first_offset_;
  if (unix < transitions_.front().at) return first_offset_;
  if (unix >= transitions_.back().at && has_rule_) return rule_offset_at(unix);
  // Finds the first transition after unix, so one exactly at unix already applies. The earlier
  // return for instants before the front keeps it past begin(), which std::prev needs.
  auto it = std::upper_bound(transitions_.begin(), transitions_.end(), unix,
                             [](int64_t t, const Transition& tr) { return t < tr.at; });
  return std::prev(it)->offset;
}

Time Zone::at_local(int64_t year, int month, int day, int hour, int minute, int second) const {
  const int64_t local = Time::from_civil(year, month, day, hour, minute, second).unix();
  const int first = offset_at(local);
  int64_t utc = local - first;
  // The first offset was looked up as if the wall time were UTC and may fall on the wrong side of
  // a change. For New York 2026-03-08 03:30 it is -18000, giving 08:30 UTC; there the offset is
  // -14400, so the result is corrected to 07:30 UTC.
  const int second_look = offset_at(utc);
  if (second_look != first) utc = local - second_look;
  return in(Time::from_unix(utc));
}

}  // namespace vc

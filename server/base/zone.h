// Time zones by IANA name, read from the system's compiled zone files
// (TZif, RFC 8536). The compiler's library has no zone database, so this is
// the one reader: transitions from the file and, past the last of them,
// the file's closing rule ("EST5EDT,M3.2.0,M11.1.0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vc {

inline constexpr std::string_view kZoneinfoRoot = "/usr/share/zoneinfo";

class Zone {
 public:
  // UTC.
  Zone() = default;

  // The zone named name under root; "" and "UTC" are UTC. A name that is
  // not a plain relative path of letters, digits and "._+-" parts (no "..",
  // no leading "/") is refused without opening anything.
  static Result<Zone> load(std::string_view name, std::string_view root = kZoneinfoRoot);

  // Seconds east of UTC at the instant.
  int offset_at(int64_t unix) const;
  // t shown in this zone.
  Time in(Time t) const { return t.in_offset(offset_at(t.unix())); }
  // The instant showing that wall time here. A wall time the clocks skip
  // comes out at another wall time; one that happens twice gives the first.
  Time at_local(int64_t year, int month, int day, int hour, int minute, int second = 0) const;

 private:
  struct Transition {
    int64_t at = 0;
    int offset = 0;
  };
  std::vector<Transition> transitions_;  // ascending
  int first_offset_ = 0;                 // before the first transition
  // The closing rule: standard offset, and when there is daylight time its
  // offset and the two change points.
  bool has_rule_ = false;
  int std_offset_ = 0;
  bool has_dst_ = false;
  int dst_offset_ = 0;
  struct ChangePoint {
    char kind = 'M';  // 'M' month.week.day, 'J' Julian day without Feb 29, 'D' zero-based day
    int month = 0, week = 0, weekday = 0, day = 0;
    int time = 7200;  // seconds after local midnight
  };
  ChangePoint dst_start_, dst_end_;
  friend Status parse_rule(std::string_view text, Zone& z);
  int rule_offset_at(int64_t unix) const;
};

}  // namespace vc

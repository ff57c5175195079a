// Sharing tuners out among recordings, and the calendar of a repeating
// time slot. Both are pure: the service gathers the inputs and writes the
// outcome.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vc::dvr {

// One recording being planned, its times padded.
struct Interval {
  std::string id;
  std::string source;
  std::string channel;
  Time start;
  Time end;
  int64_t priority = 0;  // lower goes first
  bool running = false;  // already holds its tuner
};

// Tuners the recorder may use, by source; a missing source has none.
using Capacity = std::map<std::string, int64_t, std::less<>>;

// Which recordings get a tuner: running ones first, then by priority, then
// id; one tuner carries one channel, so recordings of one channel share it.
// Running recordings are always accepted.
std::map<std::string, bool> plan(const std::vector<Interval>& intervals, const Capacity& capacity);

// The starts of a daily slot at local_minute on the weekdays of days (bit 0
// Sunday) in the zone, from `from` to `until` (both kept), over at most 15
// local dates. A wall time the clocks skip is dropped for that day. Empty
// when the zone cannot be loaded.
std::vector<Time> manual_times(Time from, int local_minute, int days, std::string_view zone,
                               Time until);

}  // namespace vc::dvr

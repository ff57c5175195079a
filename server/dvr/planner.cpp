/*
 * Chooses which recordings get a tuner and lists the start times of a repeating slot. plan ranks
 * the intervals and takes them one by one, testing each against those already accepted on its
 * source, so an acceptance is never withdrawn later. manual_times walks local dates in a zone and
 * returns UTC times. Neither keeps state between calls.
 */
#include "dvr/planner.h"

#include <algorithm>
#include <set>

#include "base/zone.h"

namespace vc::dvr {

std::map<std::string, bool> plan(const std::vector<Interval>& intervals, const Capacity& capacity) {
  std::vector<const Interval*> order;
  order.reserve(intervals.size());
  for (const auto& i : intervals) order.push_back(&i);
  // The id breaks ties, so the outcome does not depend on the order of the input.
  std::sort(order.begin(), order.end(), [](const Interval* a, const Interval* b) {
    if (a->running != b->running) return a->running;
    if (a->priority != b->priority) return a->priority < b->priority;
    return a->id < b->id;
  });
  std::map<std::string, bool> out;
  // The accepted intervals of each source, in acceptance order.
  std::map<std::string_view, std::vector<const Interval*>> accepted;
  std::vector<const Interval*> overlapping;
  std::set<std::string_view> channels;
  for (const Interval* x : order) {
    auto& same_source = accepted[x->source];
    overlapping.clear();
    // The ends are exclusive: one recording ending at 21:00 and another starting then can use the
    // same tuner.
    for (const Interval* a : same_source)
      if (a->start < x->end && a->end > x->start) overlapping.push_back(a);
    const auto cap = capacity.find(x->source);
    const int64_t limit = cap == capacity.end() ? 0 : cap->second;
    // The count of channels only rises where an interval starts, so the
    // starts inside x are the only points to check.
    auto fits_at = [&](Time p) {
      channels.clear();
      channels.insert(x->channel);
      for (const Interval* a : overlapping)
        if (a->start <= p && a->end > p) channels.insert(a->channel);
      return static_cast<int64_t>(channels.size()) <= limit;
    };
    bool fits = fits_at(x->start);
    for (size_t k = 0; fits && k < overlapping.size(); ++k)
      fits = fits_at(std::max(overlapping[k]->start, x->start));
    // A running recording is accepted even over the limit, and its channel then counts against
    // those that follow.
    const bool ok = fits || x->running;
    out[x->id] = ok;
    if (ok) same_source.push_back(x);
  }
  return out;
}

std::vector<Time> manual_times(Time from, int local_minute, int days, std::string_view zone,
                               Time until) {
  auto z = Zone::load(zone);
  if (!z) return {};
  std::vector<Time> out;
  const int hour = local_minute / 60, minute = local_minute % 60;
  Time day = z->in(from);
  for (int n = 0; n < 15; ++n) {
    const Time candidate = z->at_local(day.year(), day.month(), day.day(), hour, minute);
    if (candidate > until) break;
    // A skipped wall time comes back with a different hour or minute, and this comparison drops
    // it.
    if (candidate >= from && candidate.hour() == hour && candidate.minute() == minute &&
        (days & (1 << candidate.weekday())) != 0)
      out.push_back(candidate.utc());
    // Noon of the next local date.
    day = z->at_local(day.year(), day.month(), day.day() + 1, 12, 0);
  }
  return out;
}

}  // namespace vc::dvr

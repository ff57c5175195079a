/*
 * Turns playback state into a Preparation record by plain arithmetic, keeping nothing between
 * calls. VOD pieces in microseconds become merged millisecond ranges, while an event session's
 * ends are shifted by its start to give one range in file time.
 */
#include "playback/sessions/preparation.h"

#include <algorithm>

namespace vc::playback {

Preparation vod_preparation(std::span<const std::pair<int64_t, int64_t>> pieces_us, int64_t head_us,
                            int live_runs) {
  constexpr int64_t kJoinMs = 25;
  Preparation p{.playlist = "vod"};
  for (const auto& [start_us, end_us] : pieces_us) {
    const int64_t start = start_us / 1000, end = end_us / 1000;
    // Needs pieces sorted by start, since only the last range is compared: after a range ending at
    // 6000, a start of 6020 joins it and 6030 opens a new one.
    if (!p.ranges.empty() && start <= p.ranges.back().end_ms + kJoinMs) {
      p.ranges.back().end_ms = std::max(p.ranges.back().end_ms, end);
    } else {
      p.ranges.push_back({start, end});
    }
  }
  if (head_us > 0) {
    const int64_t asked = head_us / 1000;
    p.requested_end_ms = asked;
    for (const PreparedRange& r : p.ranges) {
      if (r.start_ms <= asked && asked <= r.end_ms) {
        p.lead_ms = r.end_ms - asked;
        break;
      }
    }
  }
  p.paused = live_runs <= 0;
  return p;
}

Preparation event_preparation(const EventFacts& f) {
  Preparation p{.playlist = "event"};
  if (f.evicted_ms < f.prepared_ms)
    p.ranges.push_back({f.evicted_ms + f.start_ms, f.prepared_ms + f.start_ms});
  if (f.served_ms > 0) {
    p.requested_end_ms = f.served_ms + f.start_ms;
    p.lead_ms = std::max<int64_t>(0, f.prepared_ms - f.served_ms);
  }
  p.paused = !f.run_active && !f.finished;
  return p;
}

}  // namespace vc::playback

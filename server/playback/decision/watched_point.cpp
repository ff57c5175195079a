/*
 * Turns a title's segments and length into one watched position in milliseconds.
 */
#include "playback/decision/watched_point.h"

#include <algorithm>

namespace vc::playback {

int64_t watched_at(std::span<const Segment> segments, int64_t duration_ms) {
  const int64_t cap = duration_ms * 92 / 100;
  for (const auto& s : segments) {
    if (s.kind != "credits" || !s.final) continue;
    if (s.start_ms > 0) return std::min(s.start_ms, cap);
    // Later final blocks are not tried after one at 0.
    break;
  }
  return cap;
}

}  // namespace vc::playback

// Where a play of a title counts as watched.
#pragma once

#include <cstdint>
#include <span>

#include "playback/decision/records.h"

namespace vc::playback {

// The start of the first final credits block when it is above 0, never past
// 92 % of the length; else 92 % of the length (integer arithmetic).
int64_t watched_at(std::span<const Segment> segments, int64_t duration_ms);

}  // namespace vc::playback

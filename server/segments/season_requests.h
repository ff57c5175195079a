// What people ask of the segment detector: a season looked at now.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace vc::segments {

// The detector as people ask it for a season; an Off form on a server
// that detects no segments.
class SeasonRequests {
 public:
  enum class Queued { Added, AlreadyWaiting, Full };
  virtual ~SeasonRequests() = default;
  // ok while seasons can be asked for; the refusal to answer when not.
  virtual Status usable() const = 0;
  // Asks for a season to be analysed in the next pass, before the listed
  // seasons; a waiting loop starts that pass at once.
  virtual Queued request(int64_t season_id) = 0;
};

}  // namespace vc::segments

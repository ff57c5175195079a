// The segment detector of a server with scan.detect_segments off, as the
// segment routes answer it.
#pragma once

#include "segments/season_requests.h"

namespace vc::api {

// The detector of a server with scan.detect_segments off: asking for a
// season answers 503 "segment detection is off".
class DetectionOff final : public segments::SeasonRequests {
 public:
  Status usable() const override;
  Queued request(int64_t season_id) override;
};

}  // namespace vc::api

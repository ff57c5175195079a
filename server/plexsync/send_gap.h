// How long a watched mark that could not be sent to Plex now waits before
// its next try.
#pragma once

#include <cstdint>

#include "base/time.h"

namespace vc::plexsync {

// The back-off after a row's n-th lease: 60 s doubling from the first to
// the ninth (4 h 16 min), 6 h for any other count, plus the extra.
Duration send_gap(int64_t attempts, Duration extra);
// The extra: uniformly 0 to just under 30 s, from two secure random bytes.
Duration send_jitter();
// The wait of a hold: the back-off, or Plex's own wait when that is longer.
Duration hold_wait(int64_t attempts, Duration plex_wait, Duration extra);

}  // namespace vc::plexsync

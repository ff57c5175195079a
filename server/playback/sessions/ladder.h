// What the adaptive VOD ladder shares with its callers before the ladder
// itself runs plays.
#pragma once

#include "base/error.h"

namespace vc::playback {

// Recognised through wrapping: a ladder's segments cannot be made within
// their preparation time on this server. Callers answer it as busy.
inline const Sentinel kErrLadderBudget{ErrorKind::Busy,
                                       "VOD ladder cannot meet its preparation budget"};

}  // namespace vc::playback

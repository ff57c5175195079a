// How far back imported Plex viewings are kept: the activity tracker's
// retention setting, read the same way and bounded the same way.
#pragma once

#include <string_view>

#include "base/time.h"

namespace vc::plexsync {

// The most days a retention setting counts for, as the activity tracker
// caps it: a larger value must not wrap the cut-off into the future.
inline constexpr int64_t kMaxRetentionDays = 36500;

// The setting's text ("activity.retention_days") as a cut-off: above 0,
// now less that many calendar days (at most kMaxRetentionDays); missing,
// unreadable, 0 or negative, the Unix epoch, which keeps everything. A
// cut-off before the epoch is the epoch.
Time history_retention_cutoff(std::string_view setting, Time now);

}  // namespace vc::plexsync

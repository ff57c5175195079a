// The guide's refusals. Their texts are shown as they are; the API maps
// them to answers in one place (api::guide_error).
#pragma once

#include "base/error.h"

namespace vc::guide {

inline const Sentinel kErrListingsOff{ErrorKind::Conflict, "listings are turned off"};
inline const Sentinel kErrRefreshLimit{
    ErrorKind::Throttled, "listings were refreshed 4 times in the last day; try again later"};
inline const Sentinel kErrChannelNotFound{ErrorKind::NotFound, "channel not found"};
inline const Sentinel kErrEmail{ErrorKind::Invalid, "enter an email address"};
inline const Sentinel kErrNotListed{ErrorKind::NotFound, "that programme is not in the listings"};
inline const Sentinel kErrStarted{ErrorKind::Conflict, "that programme has already started"};
inline constexpr int kReminderLimit = 200;
inline const Sentinel kErrReminderLimit{ErrorKind::Invalid,
                                        "a person may have at most 200 reminders"};

}  // namespace vc::guide

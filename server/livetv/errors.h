// The refusals of live TV that are its own (the tuner client's are in
// tuner/errors.h). Their texts are shown as they are; the API maps them to
// answers in one place (api::live_error).
#pragma once

#include <vector>

#include "base/error.h"

namespace vc::livetv {

inline const Sentinel kErrAlreadyConfigured{ErrorKind::Conflict,
                                            "this tuner is already configured"};
inline const Sentinel kErrSourceName{ErrorKind::Invalid, "a tuner name is 1 to 128 bytes"};
inline const Sentinel kErrAccessOff{ErrorKind::PermissionDenied, "live TV access is turned off"};
inline const Sentinel kErrAccessValue{ErrorKind::Invalid,
                                      "live TV access is one of none, admins or everyone"};

// Refusals of live sessions.
inline const Sentinel kErrAccessCheck{ErrorKind::Unavailable,
                                      "couldn't check Live TV access; try again"};
inline const Sentinel kErrSessionNotFound{ErrorKind::NotFound, "live session not found"};
inline const Sentinel kErrRequestReused{
    ErrorKind::Conflict,
    "request ID was already used for a different channel, quality or live profile"};
inline const Sentinel kErrStaleGeneration{ErrorKind::Conflict,
                                          "live quality switch generation is stale"};
inline const Sentinel kErrQuality{ErrorKind::Invalid, "choose 1080, 720, 480 or 360 for Live TV"};
inline const Sentinel kErrDeviceProfile{ErrorKind::Invalid, "invalid Live TV device profile"};
// What a session's sign-in check answers once the sign-in is gone: the
// session's owner no longer watches, which is no error of the check.
inline const Sentinel kErrSignInEnded{ErrorKind::Unauthenticated, "the sign-in has ended"};

// An error that stands for several failures at once (the guide's
// credentials when no tuner answered): it is its own sentinel and also
// each of the causes it carries.
struct Causes final : ErrorDetail {
  std::vector<Error> causes;
};

// err is the sentinel, or carries it as one of its causes.
bool failed_with(const Error& err, const Sentinel& s);

}  // namespace vc::livetv

// The one mapping of live TV's errors to answers, which the live TV, DVR
// and library removal routes share.
#pragma once

#include "base/error.h"

namespace vc::api {

// The answer for a live TV error: the first matching row of the table
// (sessions' refusals, the upload limit, the playback manager's limits,
// busy tuners, missing rows, conflicts, access, unanswered and refused
// tuners), each seen through wrapping; anything else as it is.
Error live_error(const Error& err);

}  // namespace vc::api

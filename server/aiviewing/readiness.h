// The readiness test every AI viewing feature makes before it gathers
// anything for a model.
#pragma once

#include <string_view>

#include "ai/gateway.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::aiviewing {

// The gateway's readiness for the feature: nothing when the person may go
// on (also when the call will fail in a way the feature reports in its
// reply), else the gateway's error as it is: an AI failure whose reason
// makes the feature unavailable, or an error that is no AI failure.
Status ready(const Context& ctx, ai::Gateway& gateway, const ai::Person& who,
             std::string_view feature);

// A gateway failure as the record a feature's reply reports it with; the
// error as it is when it makes the feature unavailable (the API answers
// it as a refusal) or is no AI failure.
Result<ai::Failure> reply_failure(const Error& err);

}  // namespace vc::aiviewing

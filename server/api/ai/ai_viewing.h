// What the AI viewing routes share: the readiness test as the API answers
// it.
#pragma once

#include <string_view>

#include "ai/gateway.h"
#include "aiviewing/language.h"
#include "aiviewing/state.h"
#include "aiviewing/text.h"
#include "api/frame/ai_outcome.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::api {

// aiviewing::ready as the API answers it: nothing when the person may go
// on, else the 403 problem ai-unavailable or the error as it is.
Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature);

}  // namespace vc::api

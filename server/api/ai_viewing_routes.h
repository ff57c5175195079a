// The AI viewing features' route groups: Ask the library and show recaps.
#pragma once

#include "api/ai_routes.h"
#include "api/operation.h"

namespace vc::api {

// Both take a record whose gateway and viewing state are set.
void register_ask(Api& api, const AiDeps& d);
void register_recap(Api& api, const AiDeps& d);

}  // namespace vc::api

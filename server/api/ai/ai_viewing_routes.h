// The AI viewing features' route groups: Ask the library and show recaps.
#pragma once

#include "api/ai/ai_routes.h"
#include "api/frame/operation.h"

namespace vc::aiviewing {
struct SceneDeps;
}

namespace vc::api {

// Both take the AI record as New makes it.
void register_ask(Api& api, const AiDeps& d);
void register_recap(Api& api, const AiDeps& d);

// Questions about the moment of a file, and the frames their answers show.
void register_scene(Api& api, Router& router, const aiviewing::SceneDeps& d);

}  // namespace vc::api

// The Find matches routes over the record of match changes, the server's
// checks and the evidence, all admin only; registered by register_ai in
// the AI route groups' order.
#pragma once

#include "api/ai_routes.h"
#include "api/operation.h"

namespace vc::api {

// Every route answers 503 "matching is not running on this server" while
// d.matching is absent.
void register_matching(Api& api, const AiDeps& d);

}  // namespace vc::api

// The Find matches routes over the record of match changes, the server's
// checks and the evidence, all admin only; registered by register_ai in
// the AI route groups' order.
#pragma once

#include "api/ai/ai_routes.h"
#include "api/frame/operation.h"
#include "events/events.h"

namespace vc::api {

void register_matching(Api& api, const AiDeps& d);

// What Find matches calls after every change of a run: match.run.changed
// {libraryId, runId} with no audience, which the event stream sends to
// admins only; nothing without a bus.
std::function<void(int64_t library_id, int64_t run_id)> match_run_publisher(events::Bus* bus);

}  // namespace vc::api

/*
 * Runs the viewing package's readiness test for an asker and gives a failure the API's form
 * through ai_outcome.
 */
#include "api/ai/ai_viewing.h"

#include "aiviewing/readiness.h"

namespace vc::api {

Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature) {
  auto ready = aiviewing::ready(ctx, gateway, {.id = who.user_id, .admin = who.admin}, feature);
  if (ready) return ok();
  return fail(ai_outcome(ready.error()).error());
}

}  // namespace vc::api

/*
 * Sorts AI errors by whether ai::unavailable_words knows their reason: known ones become a 403
 * problem, others a failure record.
 */
#include "api/frame/ai_outcome.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"

namespace vc::api {

Result<AiAsker> ai_person(const Context& ctx) {
  const auth::User user = TRY(current_user(ctx));
  return AiAsker{.user_id = user.id, .admin = user.is_admin && effective_admin(ctx, user)};
}

Error ai_unavailable(const ai::Error& e) {
  if (auto words = ai::unavailable_words(e.reason))
    return typed_problem("ai-unavailable", 403, std::string(*words));
  // ai_outcome never gets here, having checked for words first; only a direct caller can.
  return typed_problem("ai-unavailable", 403, "this AI feature isn't available: " + e.reason);
}

Result<AiFailure> ai_outcome(const Error& err) {
  const ai::Error* e = ai::error_of(err);
  if (!e) return std::unexpected(err);
  if (ai::unavailable_words(e->reason)) return std::unexpected(ai_unavailable(*e));
  return ai::failure_record(*e);
}

}  // namespace vc::api

/*
 * Asks the gateway for one person's AI status and folds a failed read and the off state into the
 * same empty result.
 */
#include "api/frame/ai_status.h"

#include "api/frame/auth_guards.h"
#include "auth/service.h"

namespace vc::api {

std::optional<ai::Status> ai_status_for(const Context& ctx, ai::Gateway& gateway,
                                        const auth::User& user, const log::Logger& log) {
  const ai::Person person{.id = user.id, .admin = user.is_admin && effective_admin(ctx, user)};
  auto s = gateway.status(ctx, person);
  if (!s) {
    log.warn("could not read the person's AI status", {{"user_id", user.id}, {"err", s.error()}});
    return std::nullopt;
  }
  // Keep this after the error check: a failed s has no state to read.
  if (s->state == ai::kStateOff) return std::nullopt;
  return std::move(*s);
}

}  // namespace vc::api

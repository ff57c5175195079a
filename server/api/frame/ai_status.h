// The person's AI status as sign-in replies carry it.
#pragma once

#include <optional>

#include "ai/gateway.h"
#include "base/context.h"
#include "base/log.h"

namespace vc::auth {
struct User;
}

namespace vc::api {

// The person's AI status for the `ai` field of sign-in replies: none while
// AI is off (as ai::Off always answers), and none (with one warning) when it
// cannot be read.
std::optional<ai::Status> ai_status_for(const Context& ctx, ai::Gateway& gateway,
                                        const auth::User& user, const log::Logger& log);

}  // namespace vc::api

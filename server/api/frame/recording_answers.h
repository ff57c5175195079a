// What the live TV areas share of the recorder: the answer for its
// refusals and the person it acts for.
#pragma once

#include <string_view>

#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "dvr/service.h"

namespace vc::api {

// The recorder's view of the person, as an admin or not, with the
// request's viewer.
dvr::Owner recording_owner(const Context& ctx, const auth::User& user, bool admin);
// The answer for a recorder error: its refusals as 422, 404, 409 and 403
// with the error's whole text; anything else as it is.
Error recording_error(const Error& err);

// The person the recorder acts for: an admin only where admin work is
// allowed from this request.
dvr::Owner recording_actor(const Context& ctx, const auth::User& user);

}  // namespace vc::api

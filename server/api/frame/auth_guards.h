// The guards an operation calls to learn who is asking and whether they may
// do it. They read what the authentication link and the network guard put
// in the request context and keep no state of their own.
#pragma once

#include <cstdint>

#include "api/frame/operation.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::api {

// The person authentication signed the request in as; a plain 401 problem
// "sign in required" when there is none.
Result<auth::User> current_user(const Context& ctx);

// The signed-in person when they are an admin and admin work is allowed
// from where this request comes; otherwise the 401 of current_user, or a
// plain 403 that says what is missing (being an admin, HTTPS away from
// home, or the remote-admin switch).
Result<auth::User> require_admin(const Context& ctx);

// Whether user may act as an admin on this request.
bool effective_admin(const Context& ctx, const auth::User& user);

// The person an admin is viewing the server as (0: none). The viewer link
// marks the request; the admin guard refuses admin work while it is set.
Context with_seeing_as(const Context& ctx, int64_t user_id);
int64_t seeing_as(const Context& ctx);

// Declares op an admin operation: it is documented as one and, after the
// checks it already has, refuses anyone require_admin refuses (and an admin
// seeing the server as someone else) before its input is read.
Operation admin_op(Operation op);

}  // namespace vc::api

// The admin audit: one record per request that the operation fills and that
// is logged once after the response, and the re-confirmation an admin away
// from the admin networks must hold before sensitive work.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/frame/deps.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "http/http.h"

namespace vc::api {

class Call;  // api/frame/operation.h

// What an admin did, as the audit line tells it. Logged only when message
// is set.
struct AdminAudit {
  auth::User user;
  std::string operation;
  std::string target;  // an id or a name; "" when not told
  std::string message;
  log::Level level = log::Level::Info;
};

// The chain link (place 9): puts an empty record in the request context,
// runs the rest of the chain and then, when the record's message is set,
// logs it with the person, the operation, the target, the client and the
// status written. Without a logger, the process-wide one at each line.
Middleware admin_audit_logger(std::optional<log::Logger> logger);

// The request's record: the one object the link made, reachable from every
// context derived from the request's; nullptr outside the chain.
AdminAudit* admin_audit(const Context& ctx);

// Replaces the request's record (the last call wins); nothing without one.
void set_admin_audit(const Context& ctx, std::string operation, std::string target,
                     std::string message, log::Level level, const auth::User& user);
// The same for the running operation, named by its id.
void set_admin_audit(const Call& call, std::string target, std::string message, log::Level level,
                     const auth::User& user);
// Sets only the target, and only once a message is recorded.
void set_admin_audit_target(const Context& ctx, std::string target);

// The check of every sensitive admin operation: the person must pass
// require_admin; on an admin network they pass unrecorded; away from it the
// action is recorded under the operation's id and needs a live
// re-confirmation of this very sign-in (a server without sign-in has none,
// so nobody away from home passes), else the typed 403 "confirm-password".
Status require_confirmed(const Call& call, std::string target, const SignIn& sign_in);
// The same for a route outside the framework, recorded under `operation`.
Status require_confirmed(const Context& ctx, std::string operation, std::string target,
                         const SignIn& sign_in);

// Writes err as a problem document for admin routes outside the framework:
// a problem as it is; any other error as {status, detail}.
void write_admin_error(http::ResponseWriter& w, const Error& err);

// The info line of a change of the remote-admin switch, whatever the
// client's network.
void log_remote_admin_switch(const Context& ctx, bool on, const std::optional<log::Logger>& logger);

}  // namespace vc::api

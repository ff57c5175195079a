/*
 * Carries one admin audit record through a request and guards sensitive operations with a password
 * re-confirmation. The link made by admin_audit_logger puts an empty record in the context and
 * calls the rest of the chain. Code running inside reaches the record through admin_audit and
 * fills it with set_admin_audit, which require_confirmed also calls for clients off the trusted
 * networks. When the chain returns, the link logs whatever was recorded last, so several calls in
 * one request still give one line. log_remote_admin_switch bypasses the record and logs at once.
 */
#include "api/frame/admin_audit.h"

#include <utility>

#include "api/frame/auth_guards.h"
#include "api/frame/middleware.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "base/json.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

// The context holds a pointer to the record, not the record: contexts that
// later links derive (sign-in, viewer) copy the pointer, so whatever the
// handler writes is what the link logs.
struct AuditSlot {
  std::shared_ptr<AdminAudit> record;
};
// Private to this file, so other code can reach the record only through admin_audit.
const ContextKey<AuditSlot> kAdminAudit;

// The result may refer into the optional passed in, so it must not outlive it. The default is
// looked up on each call and should not be cached.
const log::Logger& logger_or_default(const std::optional<log::Logger>& logger) {
  return logger ? *logger : log::default_logger();
}

}  // namespace

// The pointer doesn't own the record; it is good only while the link or a context still holds it.
AdminAudit* admin_audit(const Context& ctx) {
  const AuditSlot* slot = ctx.value(kAdminAudit);
  return slot ? slot->record.get() : nullptr;
}

Middleware admin_audit_logger(std::optional<log::Logger> logger) {
  return [logger = std::move(logger)](Handler next) -> Handler {
    return [logger, next = std::move(next)](Request& req, http::ResponseWriter& w) {
      // The link keeps its own reference, so it can read the record after next even if an inner
      // link has replaced the request's context.
      auto record = std::make_shared<AdminAudit>();
      // This must come before next, or the handlers would find no record and their set_admin_audit
      // calls would do nothing.
      req.set_context(req.context().with_value(
          kAdminAudit, std::make_shared<const AuditSlot>(AuditSlot{record})));
      next(req, w);
      if (record->message.empty()) return;
      auto [ip, network] = client_for_log(req.context());
      logger_or_default(logger).log(static_cast<int>(record->level), record->message,
                                    {{"user", record->user.name},
                                     {"user_id", record->user.id},
                                     {"operation", record->operation},
                                     {"target", record->target},
                                     {"ip", ip},
                                     {"network", network},
                                     {"status", w.status()}});
    };
  };
}

// The whole record is assigned, so nothing from an earlier call survives. A handler that records
// its own message after require_confirmed replaces the "away from home" one.
void set_admin_audit(const Context& ctx, std::string operation, std::string target,
                     std::string message, log::Level level, const auth::User& user) {
  AdminAudit* a = admin_audit(ctx);
  if (!a) return;
  *a = AdminAudit{.user = user,
                  .operation = std::move(operation),
                  .target = std::move(target),
                  .message = std::move(message),
                  .level = level};
}

// Call this after set_admin_audit: an earlier target would be dropped here, and overwritten by
// that call anyway.
void set_admin_audit_target(const Context& ctx, std::string target) {
  AdminAudit* a = admin_audit(ctx);
  if (!a || a->message.empty()) return;
  a->target = std::move(target);
}

void set_admin_audit(const Call& call, std::string target, std::string message, log::Level level,
                     const auth::User& user) {
  set_admin_audit(call.ctx(), call.operation().id, std::move(target), std::move(message), level,
                  user);
}

// Away from home without a confirmation, both records are made in turn; the second replaces the
// first, so the log gets one Debug line with status 403. With a confirmation the Info record
// stays, unless the handler records something more exact.
Status require_confirmed(const Call& call, std::string target, const SignIn& sign_in) {
  const Context& ctx = call.ctx();
  auth::User admin = TRY(require_admin(ctx));
  if (netguard::trusted(ctx)) return {};
  // target is copied here because the refusal below may still need it; only the last use moves it.
  set_admin_audit(call, target, "admin action away from home", log::Level::Info, admin);
  if (sign_in.confirmed(ctx)) return {};
  set_admin_audit(call, std::move(target), "admin action needs password confirmation",
                  log::Level::Debug, admin);
  return fail(typed_problem("confirm-password", 403, "enter your password to continue"));
}

Status require_confirmed(const Context& ctx, std::string operation, std::string target,
                         const SignIn& sign_in) {
  auth::User admin = TRY(require_admin(ctx));
  if (netguard::trusted(ctx)) return {};
  set_admin_audit(ctx, operation, target, "admin action away from home", log::Level::Info, admin);
  if (sign_in.confirmed(ctx)) return {};
  set_admin_audit(ctx, std::move(operation), std::move(target),
                  "admin action needs password confirmation", log::Level::Debug, admin);
  return fail(typed_problem("confirm-password", 403, "enter your password to continue"));
}

// Content-Type is set before write_header, since headers changed after the status is sent would
// not reach the client.
void write_admin_error(http::ResponseWriter& w, const Error& err) {
  const Problem* p = as_problem(err);
  const int status = p ? p->status : status_for(err.kind());
  w.headers().set("Content-Type", "application/problem+json");
  w.write_header(status);
  json::value body =
      p ? p->to_json() : json::value(json::object{{"status", status}, {"detail", err.message()}});
  // A client that left cannot be told anything more.
  (void)w.write(json::serialize(body));
}

// Without a signed-in person the line is still written, with an empty name and id 0.
void log_remote_admin_switch(const Context& ctx, bool on,
                             const std::optional<log::Logger>& logger) {
  const auth::User* u = auth::user_from(ctx);
  auto [ip, network] = client_for_log(ctx);
  logger_or_default(logger).info(on ? "remote admin turned on" : "remote admin turned off",
                                 {{"user", u ? u->name : std::string()},
                                  {"user_id", u ? u->id : int64_t{0}},
                                  {"operation", "updateSettings"},
                                  {"ip", ip},
                                  {"network", network}});
}

}  // namespace vc::api

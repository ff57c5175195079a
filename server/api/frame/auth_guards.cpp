/*
 * Works out who is signed in on a request and whether admin work may go ahead, reading the
 * request's Context and returning refusals as 401 or 403 problems. admin_op appends admin_guard to
 * an operation's checks; that guard looks for the mark with_seeing_as leaves, then runs
 * require_admin, which builds on current_user. The mark lives in the derived Context, so the
 * checks see it only when they are given that Context.
 */
#include "api/frame/auth_guards.h"

#include <memory>
#include <string>

#include "api/frame/problem.h"
#include "auth/request_credentials.h"
#include "netguard/guard.h"

namespace vc::api {
namespace {

const ContextKey<int64_t> kSeeingAs;

// The refusals are the same for every request, so their texts are made once.
const std::string& admin_only() {
  static const std::string text = "admin only";
  return text;
}
// Admin work away from home is allowed, so what is missing is HTTPS.
const std::string& remote_needs_https() {
  static const std::string text =
      "admin settings away from your home network or tailnet need HTTPS";
  return text;
}
const std::string& remote_admin_off() {
  static const std::string text =
      "admin settings are off away from your home network or tailnet; an admin there can turn "
      "them on in Settings \u203a Security";
  return text;
}

Status admin_guard(Call& call) {
  if (seeing_as(call.ctx()) != 0)
    return fail(problem(403, "admin settings are off while seeing the server as someone else"));
  auto admin = require_admin(call.ctx());
  if (admin) return {};
  // An error that is already a Problem keeps its own status, so the 401 for a missing sign-in is
  // not turned into a 403; another kind of error becomes a 403 with its message.
  const Problem* p = as_problem(admin.error());
  if (p) return fail(admin.error());
  return fail(problem(403, admin.error().message()));
}

}  // namespace

Result<auth::User> current_user(const Context& ctx) {
  const auth::User* u = auth::user_from(ctx);
  if (!u) return fail(problem(401, "sign in required"));
  return *u;
}

Result<auth::User> require_admin(const Context& ctx) {
  auth::User u = TRY(current_user(ctx));
  if (!u.is_admin) return fail(problem(403, admin_only()));
  if (netguard::admin_allowed(ctx)) return u;
  const bool remote_admin = netguard::from(ctx).first.remote_admin;
  return fail(problem(403, remote_admin ? remote_needs_https() : remote_admin_off()));
}

bool effective_admin(const Context& ctx, const auth::User& user) {
  return user.is_admin && netguard::admin_allowed(ctx);
}

Context with_seeing_as(const Context& ctx, int64_t user_id) {
  return ctx.with_value(kSeeingAs, std::make_shared<const int64_t>(user_id));
}

int64_t seeing_as(const Context& ctx) {
  // No mark and a mark of 0 both read as 0, so 0 cannot stand for a person here.
  const int64_t* id = ctx.value(kSeeingAs);
  return id ? *id : 0;
}

Operation admin_op(Operation op) {
  op.access = Access::Admin;
  op.checks.emplace_back(&admin_guard);
  return op;
}

}  // namespace vc::api

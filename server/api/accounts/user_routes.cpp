// The admin's account management: list, change, reset the password of,
// create and delete accounts. Every operation is an admin operation, so an
// admin seeing the server as someone else is refused before input is read.
#include <map>

#include "access/service.h"
#include "api/accounts/account_records.h"
#include "api/accounts/auth_routes.h"
#include "api/accounts/limits_effects.h"
#include "api/frame/admin_audit.h"
#include "api/frame/auth_guards.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/sign_in_answers.h"
#include "api/frame/viewer_link.h"
#include "auth/service.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::api {
namespace {

// Sends one account's listeners an event with no data, addressed privately to that user id, after
// its sessions have changed. Without a bus it does nothing, so callers need no check of their own.
void announce_sessions(const AuthDeps& d, int64_t user_id) {
  if (d.bus)
    d.bus->publish(events::kAuthSessions, json::object(),
                   events::Audience{.user_id = user_id, .private_ = true});
}

// Loads the account, or fails with the query's error put through not_found. Handlers call it
// before their first write, so an unknown id is refused with nothing changed.
Result<db::User> read_account(const Context& ctx, const db::UserQueries& q, int64_t id) {
  auto u = q.get_user(ctx, id);
  if (!u) return fail(not_found(std::move(u).error(), "user not found"));
  return std::move(*u);
}

// Copies what the user row itself holds; an integer flag is true only when it equals 1. Passkeys
// and limits live elsewhere and keep their defaults here, and listUsers fills them in.
Account account_of(const db::User& u) {
  return Account{.id = u.id,
                 .name = u.name,
                 .is_admin = u.is_admin == 1,
                 .record_history = u.record_history == 1,
                 .seerr_user_id = u.seerr_user_id};
}

// Drops the person's cached viewer when it goes out of scope, so every way
// out of an account deletion (refusal, failure or success) leaves no viewer
// behind for an id that may be gone.
class ForgetViewer {
 public:
  // Holds a reference, so the access service must outlive the guard.
  ForgetViewer(access::Service& limits, int64_t user_id) : limits_(limits), user_id_(user_id) {}
  // Not copyable, so one guard forgets the viewer exactly once.
  ForgetViewer(const ForgetViewer&) = delete;
  ForgetViewer& operator=(const ForgetViewer&) = delete;
  ~ForgetViewer() { limits_.forget(user_id_); }

 private:
  access::Service& limits_;
  int64_t user_id_;
};

}  // namespace

// Every handler captures its own copy of the AuthDeps, so the caller's object need not outlive the
// registration. What its pointers lead to must still be alive when a request comes in.
void register_users(Api& api, const AuthDeps& d) {
  api.op<NoInput, UserList>(
      admin_op({.method = "GET",
                .path = "/api/users",
                .id = "listUsers",
                .summary = "List accounts (admin)",
                .tags = {"users"},
                .errors = {403, 503}}),
      [d](Call& call, const NoInput&) -> Result<UserList> {
        const Context& ctx = call.ctx();
        const auto users = TRY(d.queries.get<db::UserQueries>().list_users(ctx));
        // Passkey counts and limit summaries are fetched in one call each for all accounts, then
        // matched by id in the loop below.
        std::map<int64_t, int64_t> passkeys;
        for (const auto& row : TRY(d.queries.get<db::PasskeyQueries>().count_passkeys_by_user(ctx)))
          passkeys[row.user_id] = row.passkeys;
        auto summaries = TRY(limit_summaries(ctx, d.limits));
        UserList out;
        for (const db::User& u : users) {
          Account a = account_of(u);
          if (auto it = passkeys.find(u.id); it != passkeys.end()) a.passkeys = it->second;
          // An account without a summary is listed without limits. The summary is moved, not
          // copied, as the map is not read again for that id.
          if (auto it = summaries.find(u.id); it != summaries.end())
            a.limits = std::move(it->second);
          out.items.push_back(std::move(a));
        }
        return out;
      });

  api.op<UpdateUserInput, Account>(
      admin_op({.method = "PATCH",
                .path = "/api/users/{id}",
                .id = "updateUser",
                .summary = "Change an account (admin)",
                .description = "recordHistory off keeps the user's plays out of history from now "
                               "on; they still show in Now playing. seerrUserId is checked against "
                               "Seerr's users.",
                .tags = {"users"},
                .errors = {403, 404, 422, 502, 503}}),
      [d](Call& call, const UpdateUserInput& in) -> Result<Account> {
        const Context& ctx = call.ctx();
        // Read only for the 404; the row itself is dropped. Without it a body of {} for an unknown
        // id would run no write and miss the "user not found" answer.
        TRY(read_account(ctx, d.queries, in.id));
        if (in.body.record_history)
          TRY(d.queries.get<db::UserQueries>().set_user_record_history(ctx, *in.body.record_history,
                                                                       in.id));
        if (in.body.seerr_user_id) {
          // The history switch above stays saved when the link fails.
          TRY(d.seerr->link_seerr_user(ctx, in.id, *in.body.seerr_user_id));
        }
        // Read again after the writes, so the reply shows what is stored and not what was sent.
        // Passkeys and limits are not looked up here, unlike in the list.
        const db::User u = TRY(d.queries.get<db::UserQueries>().get_user(ctx, in.id));
        return account_of(u);
      });

  api.op<ResetUserPasswordInput, NoBody>(
      admin_op({.method = "PUT",
                .path = "/api/users/{id}/password",
                .id = "resetUserPassword",
                .summary = "Reset another account's password (admin)",
                .description = "Signs out all of the account's browsers and devices and cancels "
                               "pending device approvals. Use changePassword for your own "
                               "account. Away from trusted networks requires HTTPS and password "
                               "confirmation.",
                .tags = {"users"},
                .secret = true,
                .errors = {403, 404, 409, 422, 429, 503}}),
      [d](Call& call, const ResetUserPasswordInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        // Comes before the lookup, so a request that still needs confirming gets that refusal
        // whether or not the id exists.
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        const auth::User admin = TRY(current_user(ctx));
        if (admin.id == in.id)
          return fail(problem(409, "change your own password under Account & devices"));
        // Kept for the log line below, which names the target; an unknown id ends here, before the
        // service is asked to reset anything.
        const db::User target = TRY(read_account(ctx, d.queries, in.id));
        // Leaving the field out means false: passkeys go only when the admin asks for it.
        const bool remove_passkeys = in.body.remove_passkeys.value_or(false);
        // On success this holds the number of passkeys removed, which the log line reports; it can
        // be 0.
        auto removed = d.service->reset_password(ctx, in.id, in.body.password, remove_passkeys);
        if (!removed) return fail(input_error(std::move(removed).error()));
        // Only once the new password is in: a refused reset (too short,
        // throttled) must not cost the person their AI key.
        TRY(d.ai_keys->forget_key(ctx, in.id));
        if (remove_passkeys)
          log_passkey(ctx, log::Level::Info, "passkeys removed by an admin's password reset",
                      {{"target", target.name}, {"target_id", target.id}, {"removed", *removed}},
                      d.log, admin);
        announce_sessions(d, in.id);
        return NoBody{};
      });

  api.op<CreateUserInput, User>(
      admin_op({.method = "POST",
                .path = "/api/users",
                .id = "createUser",
                .summary = "Create an account (admin)",
                .tags = {"users"},
                .secret = true,
                .status = 201,
                .errors = {403, 409, 422, 429, 503}}),
      [d](Call& call, const CreateUserInput& in) -> Result<User> {
        const Context& ctx = call.ctx();
        const CreateUserBody& body = in.body;
        // Only a new admin has to be confirmed; an ordinary account is created without it. No id
        // exists yet, so an empty string is passed, and the id reaches the audit line at the end
        // through set_admin_audit_target.
        if (body.is_admin) {
          TRY(require_confirmed(call, "", *d.sign_in));
          if (body.limits)
            return fail(problem(422, "admins can't be limited: an admin manages everything"));
        }
        // Limits are read and their folders checked before the account is made, so a folder id
        // that no longer exists is refused with no account to take back.
        std::optional<access::Limits> limits;
        if (body.limits) {
          limits = TRY(read_limits(ctx, d.queries, *body.limits));
          TRY(folders_exist(ctx, d.queries, *limits));
        }
        auto made = d.service->create_user(ctx, body.name, body.password, body.is_admin);
        if (!made) return fail(input_error(std::move(made).error()));
        if (limits) {
          // The account exists without limits until this save: a failed save
          // removes it again, so nobody is left able to see everything.
          const auth::User admin = TRY(current_user(ctx));
          auto saved = d.limits.access.save(ctx, made->id, admin.id, std::move(*limits), 0);
          if (!saved) {
            // A failed removal is only logged. The client still gets the error of the save, which
            // is what stopped the request.
            if (Status undone = d.service->delete_user(ctx, made->id); !undone)
              d.log.error("could not remove an account whose limits failed to save",
                          {{"user_id", made->id}, {"err", undone.error()}});
            // Runs whether or not the removal worked, so no viewer cached for this id outlives the
            // failed creation.
            d.limits.access.forget(made->id);
            return fail(limits_save_error(std::move(saved).error()));
          }
        }
        set_admin_audit_target(ctx, std::to_string(made->id));
        return User{.id = made->id, .name = made->name, .is_admin = made->is_admin};
      });

  api.op<UserPathInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/users/{id}",
                .id = "deleteUser",
                .summary = "Delete an account and its watch history (admin)",
                .tags = {"users"},
                .errors = {403, 404, 409, 503}}),
      [d](Call& call, const UserPathInput& in) -> Result<NoBody> {
        const Context& ctx = call.ctx();
        TRY(require_confirmed(call, std::to_string(in.id), *d.sign_in));
        const auth::User admin = TRY(current_user(ctx));
        if (admin.id == in.id) return fail(problem(409, "you cannot delete your own account"));
        // Placed after the refusal of one's own account, so that refusal leaves the admin's cached
        // viewer alone. From here on every return drops the target's viewer, including the 404 of
        // the next line.
        ForgetViewer forget(d.limits.access, in.id);
        TRY(read_account(ctx, d.queries, in.id));
        TRY(d.service->delete_user(ctx, in.id));
        // Only after the row is gone: a failed deletion keeps the key with
        // the account that still exists. The account is gone either way, so
        // its devices and plays are told before a failure here is answered.
        Status forgot = d.ai_keys->forget_key(ctx, in.id);
        announce_sessions(d, in.id);
        d.plays->forget_user(in.id);
        if (!forgot) return fail(std::move(forgot).error().wrap("forget AI key"));
        return NoBody{};
      });
}

}  // namespace vc::api

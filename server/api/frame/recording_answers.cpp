/*
 * Translates in both directions between a web request and the recorder: the signed-in user and
 * context become a dvr::Owner, and a recorder error becomes a problem.
 */
#include "api/frame/recording_answers.h"

#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "netguard/guard.h"

namespace vc::api {

dvr::Owner recording_owner(const Context& ctx, const auth::User& user, bool admin) {
  return dvr::Owner{.user_id = user.id,
                    .sign_in_id = user.sign_in_id,
                    .name = user.name,
                    .admin = admin,
                    .viewer = viewer_param(ctx)};
}

Error recording_error(const Error& err) {
  struct Row {
    const Sentinel* s;
    int status;
  };
  static const Row kRows[] = {{&dvr::kInvalidRecordingRequest, 422},
                              {&dvr::kRecordingNotFound, 404},
                              {&dvr::kRecordingUnavailable, 409},
                              {&dvr::kRecordingPermission, 403}};
  // The first matching row wins.
  for (const auto& row : kRows)
    if (err.is(*row.s)) return problem(row.status, err.message());
  return err;
}

// admin_allowed is asked only for admins; an admin whose request does not permit admin work acts
// as an ordinary user.
dvr::Owner recording_actor(const Context& ctx, const auth::User& user) {
  dvr::Owner o = recording_owner(ctx, user, user.is_admin && netguard::admin_allowed(ctx));
  return o;
}

}  // namespace vc::api

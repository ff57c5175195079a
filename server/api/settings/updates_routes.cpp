/*
 * Registers two admin routes over one update checker: the GET gives back what the checker already
 * holds, and the POST has it check now. Both pass the checker's status through answer(), so a
 * client reads the same shape from either.
 */
#include "api/settings/updates_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "updates/checker.h"

namespace vc::api {
namespace {

// enabled is passed in beside the status: the GET asks the checker for it, and the POST gives true
// because it has already refused a checker that is off.
UpdateStatus answer(bool enabled, const updates::Status& s) {
  UpdateStatus u{.enabled = enabled,
                 .current = s.current,
                 .development = s.development,
                 .install = s.install,
                 .source = s.source,
                 .checked = s.checked,
                 .latest = s.latest,
                 .update_available = s.update_available,
                 .date = s.date,
                 .notes = s.notes,
                 .error = s.error};
  // Without a download the member stays unset and is left out of the JSON.
  if (s.download) u.download = UpdateDownload{s.download->url, s.download->size};
  return u;
}

}  // namespace

// The handlers copy d because they run after this function has returned.
void register_updates(Api& api, const UpdatesDeps& d) {
  api.op<NoInput, UpdateStatus>(
      admin_op({.method = "GET",
                .path = "/api/settings/updates",
                .id = "getUpdateStatus",
                .summary = "What the last update check found (admin)",
                .description = "Does not check: only POST /settings/updates/check reaches the "
                               "internet.",
                .tags = {"settings"}}),
      [d](Call&, const NoInput&) -> Result<UpdateStatus> {
        return answer(d.checker->enabled(), d.checker->status());
      });
  api.op<NoInput, UpdateStatus>(
      admin_op({.method = "POST",
                .path = "/api/settings/updates/check",
                .id = "checkForUpdates",
                .summary = "Check for a newer release (admin)",
                .description = "Reads the release list at updates.url and compares it with this "
                               "build. A failed check answers 200 with error set and the last "
                               "answer that worked.",
                .tags = {"settings"},
                .errors = {409}}),
      [d](Call& call, const NoInput&) -> Result<UpdateStatus> {
        // Tested first, so with checks off the request ends in 409 and check() isn't called.
        if (!d.checker->enabled())
          return fail(problem(409, "checking for updates is off (updates.enabled in config)"));
        return answer(true, d.checker->check(call.ctx()));
      });
}

}  // namespace vc::api

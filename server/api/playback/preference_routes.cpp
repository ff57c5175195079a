/*
 * Binds the signed-in user's preferences to one path, where GET loads them and PUT changes them;
 * both handlers resolve the user first, then answer with what the shared store returns.
 */
#include "api/playback/preference_routes.h"

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"

namespace vc::api {

void register_preferences(Api& api, const PreferencesDeps& d) {
  // The handler captures d by value, so its copied shared_ptr keeps the store alive after
  // register_preferences returns.
  api.op<NoInput, preferences::Preferences>(
      {.method = "GET",
       .path = "/api/me/preferences",
       .id = "getPreferences",
       .summary = "Get the signed-in user's playback preferences",
       .tags = {"users"},
       .cast = true},
      [d](Call& call, const NoInput&) -> Result<preferences::Preferences> {
        auth::User u = TRY(current_user(call.ctx()));
        return d.store->load(call.ctx(), u.id);
      });
  api.op<UpdatePreferencesInput, preferences::Preferences>(
      {.method = "PUT",
       .path = "/api/me/preferences",
       .id = "updatePreferences",
       .summary = "Change the signed-in user's playback preferences",
       .tags = {"users"},
       .errors = {422}},
      [d](Call& call, const UpdatePreferencesInput& in) -> Result<preferences::Preferences> {
        auth::User u = TRY(current_user(call.ctx()));
        // The id comes from the call's user, not from the body, so a request can't name whose
        // preferences to change.
        return d.store->change(call.ctx(), u.id, in.body);
      });
}

}  // namespace vc::api

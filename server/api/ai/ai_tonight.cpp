/*
 * Serves a person's Tonight row over GET and PUT at one path. Both handlers go the same way: find
 * the asker, load the Tonight state, turn its error into the API's answer, then build the view.
 * PUT also saves the personal switch and turns the feature on or off between the state check and
 * the view. The handlers hold shared pointers to the feature and the settings, so these live as
 * long as the registered routes.
 */
#include "api/ai/ai_tonight.h"

#include "ai/core/core.h"
#include "aiviewing/state.h"
#include "api/ai/ai_settings_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "db/queries.h"

namespace vc::api {

std::shared_ptr<aiviewing::TonightFeature> tonight_of(aiviewing::TonightDeps d) {
  // Set here, before the move, so it replaces any rule the caller put in the record.
  d.admin_allowed = effective_admin;
  return std::make_shared<aiviewing::TonightFeature>(std::move(d));
}

Error tonight_problem(Error err) {
  // An error that holds no AI failure gives null and passes unchanged, as does an AI reason such
  // as a spent limit.
  if (const ai::Error* e = ai::error_of(err); e && ai::unavailable(e->reason))
    return ai_unavailable(*e);
  return err;
}

void register_tonight(Api& api, const AiDeps& d) {
  api.op<NoInput, aiviewing::Tonight>(
      {.method = "GET",
       .path = "/api/me/tonight",
       .id = "getTonight",
       .summary = "The signed-in person's Tonight row: whether it is on, and its picks",
       .description = "Asks no model and starts no picks (Home's rows start a day's picks). 403 "
                      "ai-unavailable while the person can't have Tonight; their own switch being "
                      "off is the state off or offer. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 403}},
      [tonight = d.tonight](Call& call, const NoInput&) -> Result<aiviewing::Tonight> {
        const AiAsker asker = TRY(ai_person(call.ctx()));
        const ai::Person who{.id = asker.user_id, .admin = asker.admin};
        aiviewing::TonightState s = tonight->tonight_for(call.ctx(), who, true);
        if (s.err) return fail(tonight_problem(std::move(*s.err)));
        return tonight->view(call.ctx(), who, s.state);
      });
  api.op<SetTonightInput, aiviewing::Tonight>(
      {.method = "PUT",
       .path = "/api/me/tonight",
       .id = "setTonight",
       .summary = "Turn the signed-in person's Tonight row on or off",
       .description =
           "Turning it on sends, from then on and at most once a day, the last 30 titles the "
           "person finished and a shortlist of the library to a model, on the key the person's "
           "calls use; the picks arrive later with tonight.changed. Turning it off (or Not now) "
           "deletes the list and its picks, and the offer is not made again. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 403, 422}},
      [tonight = d.tonight, settings = d.settings](
          Call& call, const SetTonightInput& in) -> Result<aiviewing::Tonight> {
        const Context& ctx = call.ctx();
        const AiAsker asker = TRY(ai_person(ctx));
        const ai::Person who{.id = asker.user_id, .admin = asker.admin};
        aiviewing::TonightState s = tonight->tonight_for(ctx, who, true);
        // Checked before anything is written, so a refused person's switch stays as it was.
        if (s.err) return fail(tonight_problem(std::move(*s.err)));
        const bool on = in.body.on;
        // The switch is saved first; if that fails, the feature is not turned.
        if (auto st = settings->set_switches(ctx, who.id, {{std::string(ai::kFeatureTonight), on}});
            !st)
          return fail(ai_core_error(std::move(st).error()));
        TRY(tonight->turn(ctx, who, on));
        // The state comes from the request, because s was read before the change.
        return tonight->view(ctx, who, on ? aiviewing::kTonightIsOn : aiviewing::kTonightIsOff);
      });
}

}  // namespace vc::api

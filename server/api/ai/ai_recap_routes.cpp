#include "api/ai/ai_recap.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/auth_guards.h"
#include "db/queries.h"

namespace vc::api {

void register_recap(Api& api, const AiDeps& a) {
  const RecapDeps d{.gateway = a.gateway,
                    .viewing = a.viewing,
                    .queries = a.queries,
                    .bus = a.bus,
                    .clock = a.clock,
                    .scene_tracks = a.scene_tracks};
  api.op<ShowRecapInput, ShowRecap>(
      {.method = "GET",
       .path = "/api/shows/{id}/recap",
       .id = "getShowRecap",
       .summary = "A show's recap up to the person's place, and whether it is made",
       .description = "Makes nothing and sends nothing to a model. 403 ai-unavailable while the "
                      "person has no Recap. From API level 44.",
       .tags = {"ai"},
       .etag = true,
       .errors = {401, 403, 404}},
      [d](Call& call, const ShowRecapInput& in) -> Result<ShowRecap> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        return read_recap(call.ctx(), d, who, in.id, in.language);
      });
  api.op<ShowRecapInput, ShowRecap>(
      {.method = "POST",
       .path = "/api/shows/{id}/recap",
       .id = "makeShowRecap",
       .summary = "Make a show's recap up to the person's place",
       .description =
           "Returns the kept recap when there is one; else asks the model on the key the "
           "person's calls use and waits for the answer. A model failure is the state failed "
           "with the failure, not an error. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 403, 404, 409, 503}},
      [d](Call& call, const ShowRecapInput& in) -> Result<ShowRecap> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        return make_recap(call.ctx(), d, who, in.id, in.language);
      });
  api.op<ReportRecapInput, NoBody>(
      {.method = "POST",
       .path = "/api/shows/{id}/recap/report",
       .id = "reportShowRecap",
       .summary = "Report a spoiler or a mistake in a show's recap",
       .description = "Throws the kept recap at the person's place away, so the next ask makes it "
                      "again, and files a problem for the admins. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 404}},
      [d](Call& call, const ReportRecapInput& in) -> Result<NoBody> {
        const auth::User user = TRY(current_user(call.ctx()));
        TRY(report_recap(call.ctx(), d, user.id, in));
        return NoBody{};
      });
}

}  // namespace vc::api

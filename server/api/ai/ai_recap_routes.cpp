/*
 * Registers three routes on a show's recap: read it, make it, and report it. Reading and making
 * share one helper, which checks the person, the feature and the show in that order before calling
 * the recap service, and differ only in a flag. Reporting makes its own, shorter checks. Service
 * errors on all three paths go through one mapping to HTTP problems, while a failed check returns
 * its own error directly.
 */
#include "api/ai/ai_recap.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// The recap service's refusals as the answers they have always been: a
// feature the person can't use is 403 ai-unavailable, no place or nothing
// to make a recap from 409, no kept recap 404, a stopping server 503.
Error recap_problem(Error err) {
  // The pointer is null when the error is not an AI one. An AI error whose reason has no
  // unavailable words falls through the tests below and, if none matches, is returned unchanged.
  if (const ai::Error* e = ai::error_of(err); e && ai::unavailable_words(e->reason))
    return ai_unavailable(*e);
  if (err.is(aiviewing::kNoPlace) || err.is(aiviewing::kNoSummaries))
    return problem(409, err.message());
  if (err.is(aiviewing::kNoRecap)) return problem(404, err.message());
  if (err.is(aiviewing::kStopping)) return problem(503, err.message());
  return err;
}

// The person's recap of a show they may see, once the feature is ready for them.
Result<aiviewing::ShowRecap> recap_answer(Call& call, const aiviewing::RecapDeps& d,
                                          const ShowRecapInput& in, bool make) {
  const Context& ctx = call.ctx();
  const AiAsker who = TRY(ai_person(ctx));
  // Runs before the show is looked up, so a person without the feature gets that refusal whatever
  // id they sent.
  TRY(ai_ready(ctx, *d.gateway, who, ai::kFeatureRecap));
  // Called for its refusal alone; the show it finds is not used, and the service gets the id.
  TRY(writable_show(ctx, d.queries.get<db::TitleQueries>(), in.id));
  const ai::Person person{.id = who.user_id, .admin = who.admin};
  // Both calls take the same arguments and give the same result type, so one error path serves
  // both. With make false, only read_recap runs.
  auto recap = make ? aiviewing::make_recap(ctx, d, person, in.id, in.language)
                    : aiviewing::read_recap(ctx, d, person, in.id, in.language);
  if (!recap) return fail(recap_problem(std::move(recap).error()));
  return recap;
}

}  // namespace

// The service's dependencies are gathered once, and each handler captures its own copy. Capturing
// by reference would dangle, since handlers run after this function has returned.
void register_recap(Api& api, const AiDeps& a) {
  const aiviewing::RecapDeps d{.gateway = a.gateway.shared(),
                               .viewing = a.viewing.shared(),
                               .queries = a.queries,
                               .bus = a.bus,
                               .clock = a.clock,
                               .scene_tracks = a.scene_tracks};
  api.op<ShowRecapInput, aiviewing::ShowRecap>(
      {.method = "GET",
       .path = "/api/shows/{id}/recap",
       .id = "getShowRecap",
       .summary = "A show's recap up to the person's place, and whether it is made",
       .description = "Makes nothing and sends nothing to a model. 403 ai-unavailable while the "
                      "person has no Recap. From API level 44.",
       .tags = {"ai"},
       .etag = true,
       .errors = {401, 403, 404}},
      [d](Call& call, const ShowRecapInput& in) -> Result<aiviewing::ShowRecap> {
        // False picks the reading path, which is what keeps this GET free of model calls.
        return recap_answer(call, d, in, false);
      });
  api.op<ShowRecapInput, aiviewing::ShowRecap>(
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
      [d](Call& call, const ShowRecapInput& in) -> Result<aiviewing::ShowRecap> {
        // True lets the service make a recap, hence the 409 and 503 that the GET does not list.
        return recap_answer(call, d, in, true);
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
        // Needs a signed-in user but not the feature: there is no ai_ready check here, so someone
        // who has since lost Recap can still report one.
        const auth::User user = TRY(current_user(call.ctx()));
        TRY(writable_show(call.ctx(), d.queries.get<db::TitleQueries>(), in.id));
        const aiviewing::RecapReport report{
            .kind = in.body.kind, .note = in.body.note, .language = in.body.language};
        // The service finds the kept recap by user, show and the report's language. A kNoRecap
        // error from it becomes a 404 here.
        if (auto st = aiviewing::report_recap(call.ctx(), d, user.id, in.id, report); !st)
          return fail(recap_problem(std::move(st).error()));
        return NoBody{};
      });
}

}  // namespace vc::api

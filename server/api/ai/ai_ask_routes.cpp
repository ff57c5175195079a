/*
 * Answers the two Ask the library routes by handing each request to the aiviewing package and
 * turning its errors into the API's problems. Asking in words checks the person and that the
 * feature is ready before the gateway is used; running a filter needs just a signed-in person.
 * Both build the package's sources from AiDeps for each call and send failures through
 * ask_problem.
 */
#include "api/ai/ai_ask.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/request_states.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"

namespace vc::api {
namespace {

// The package's refusals as the routes answer them: an AI failure that
// leaves the feature unusable is the 403 ai-unavailable, a filter naming
// what the library lacks 422.
Error ask_problem(Error err) {
  // e points into err, so it is used up before err can be returned. An AI error without
  // unavailable words falls through and goes out unchanged.
  if (const ai::Error* e = ai::error_of(err); e && ai::unavailable_words(e->reason))
    return ai_unavailable(*e);
  if (err.as<aiviewing::FilterRefused>()) return problem(422, err.message());
  return err;
}

// The log is passed by address, so the result must not outlive d.
aiviewing::AskSources sources_of(const AiDeps& d, const Context& ctx) {
  return {.queries = d.queries,
          .snapshots = d.snapshots,
          .articles = d.articles,
          .requests = d.requests,
          .tmdb = d.tmdb,
          .person = request_person(ctx),
          .log = &d.log};
}

Result<aiviewing::AskAnswer> ask_library(const AiDeps& d, const Context& ctx, const AskBody& in) {
  const AiAsker who = TRY(ai_person(ctx));
  // Stops a person who can't use the feature before any source is built or the gateway is asked.
  TRY(ai_ready(ctx, *d.gateway, who, ai::kFeatureAsk));
  // A null clock in the deps means the system's.
  Clock& clock = d.clock ? *d.clock : system_clock();
  auto out = aiviewing::ask_library(
      ctx, sources_of(d, ctx), *d.gateway, {.id = who.user_id, .admin = who.admin}, viewing(ctx),
      {.question = in.question, .language = in.language, .limit = in.limit}, clock.now());
  if (!out) return fail(ask_problem(std::move(out).error()));
  return out;
}

Result<aiviewing::AskAnswer> filter_library(const AiDeps& d, const Context& ctx,
                                            const AskFilterBody& in) {
  // Just the refusal matters here, so the user is dropped. There is no ai_ready as in ask_library,
  // because no model is called: a person whose AI is off can still run a filter.
  TRY(current_user(ctx));
  Clock& clock = d.clock ? *d.clock : system_clock();
  auto out = aiviewing::filter_library(ctx, sources_of(d, ctx), viewing(ctx), in.question,
                                       in.filter, in.limit, clock.now());
  if (!out) return fail(ask_problem(std::move(out).error()));
  return out;
}

}  // namespace

// The handlers capture d by value, so the caller's AiDeps may go away after this returns; what its
// pointers lead to must live as long as the routes.
void register_ask(Api& api, const AiDeps& d) {
  api.op<AskInput, aiviewing::AskAnswer>(
      {.method = "POST",
       .path = "/api/ask",
       .id = "askLibrary",
       .summary = "Ask the library a question in plain words",
       .description =
           "Sends the question with the library's genres and content ratings (never a title) to a "
           "model on the key the person's calls use, and answers with what it was read as and the "
           "titles that fit. A call that fails is the outcome unclear with the failure and plain "
           "title matches, not an error; 403 ai-unavailable while the person has no Ask the "
           "library. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 403}},
      [d](Call& call, const AskInput& in) { return ask_library(d, call.ctx(), in.body); });
  api.op<AskFilterInput, aiviewing::AskAnswer>(
      {.method = "POST",
       .path = "/api/ask/filter",
       .id = "filterLibrary",
       .summary = "Run a filter an answer was read as, with a part taken off or changed",
       .description = "Calls no model and sends nothing; 422 for a filter naming a genre, rating "
                      "or person the library lacks. From API level 44.",
       .tags = {"ai"},
       .errors = {401, 422}},
      [d](Call& call, const AskFilterInput& in) { return filter_library(d, call.ctx(), in.body); });
}

}  // namespace vc::api

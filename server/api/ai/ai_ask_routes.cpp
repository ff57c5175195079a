#include "api/ai/ai_ask.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/viewer_link.h"
#include "db/queries.h"

namespace vc::api {
namespace {

constexpr int64_t kDefaultLimit = 60;

int64_t limit_of(int64_t limit) {
  return limit < 1 ? kDefaultLimit : limit;
}

Result<AskAnswer> ask_library(const AiDeps& d, const Context& ctx, const AskBody& in) {
  const AiAsker who = TRY(ai_person(ctx));
  TRY(ai_ready(ctx, *d.gateway, who, ai::kFeatureAsk));
  const std::string question = aiviewing::plain_text(in.question, 300);
  Clock& clock = d.clock ? *d.clock : system_clock();
  const Time now = clock.now();
  const AskSources sources{.queries = d.queries,
                           .snapshots = d.snapshots,
                           .articles = d.articles,
                           .requests = d.requests,
                           .tmdb = d.tmdb,
                           .log = &d.log};
  const AskView view = TRY(ask_view_of(ctx, sources, viewing(ctx), now));
  const int64_t limit = limit_of(in.limit);
  ai::Request request{.instructions = ask_instructions(),
                      .input = ask_input(question, now, view),
                      .schema = ask_form_schema(),
                      .max_tokens = 1300,
                      .effort = "low",
                      .language = aiviewing::answer_language(in.language)};
  auto reply =
      d.gateway->ask(ctx, {.id = who.user_id, .admin = who.admin}, ai::kFeatureAsk, request);
  if (!reply) {
    const AiFailure failure = TRY(ai_outcome(reply.error()));
    AskAnswer out = TRY(unclear(ctx, sources, view, question, limit));
    out.failure = failure;
    return out;
  }
  auto form = parse_ask_form(reply->form);
  if (!form) {
    AskAnswer out = TRY(unclear(ctx, sources, view, question, limit));
    out.failure = unreadable_form(&reply->key);
    return out;
  }
  const ReadForm read = TRY(read_form(ctx, d.queries, view, *form, now.local().year()));
  if (form->understood && has_filter_part(read.query, read.missing)) {
    AskAnswer out = TRY(answer(ctx, sources, view, read.query, read.missing, limit));
    out.question = question;
    return out;
  }
  return unclear(ctx, sources, view, question, limit);
}

Result<AskAnswer> filter_library(const AiDeps& d, const Context& ctx, const AskFilterBody& in) {
  TRY(current_user(ctx));
  Clock& clock = d.clock ? *d.clock : system_clock();
  const AskSources sources{.queries = d.queries,
                           .snapshots = d.snapshots,
                           .articles = d.articles,
                           .requests = d.requests,
                           .tmdb = d.tmdb,
                           .log = &d.log};
  const AskView view = TRY(ask_view_of(ctx, sources, viewing(ctx), clock.now()));
  const AskQuery query = TRY(check_filter(ctx, d.queries, view, in.filter));
  AskAnswer out = TRY(answer(ctx, sources, view, query, {}, limit_of(in.limit)));
  out.question = aiviewing::plain_text(in.question, 300);
  return out;
}

}  // namespace

void register_ask(Api& api, const AiDeps& d) {
  api.op<AskInput, AskAnswer>(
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
  api.op<AskFilterInput, AskAnswer>(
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

#include <fmt/format.h>

#include "api/ai/ai_scene.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/problem.h"
#include "api/frame/viewer_link.h"
#include "base/text.h"
#include "db/queries.h"
#include "http/content.h"

namespace vc::api {
namespace {

// The questions service's refusals as the answers they have always been: a
// feature the person can't use is 403 ai-unavailable, a file they can't
// see 404, an episode the file lacks or an own question without words 422.
Error scene_problem(Error err) {
  if (const ai::Error* e = ai::error_of(err); e && ai::unavailable_words(e->reason))
    return ai_unavailable(*e);
  if (err.is(aiviewing::kFileNotFound)) return problem(404, err.message());
  if (err.is(aiviewing::kEpisodeNotInFile) || err.is(aiviewing::kNoQuestion))
    return problem(422, err.message());
  return err;
}

// Every refusal of the frame route reads the same, so it tells nothing of
// which check failed.
void frame_not_found(ResponseWriter& w) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(404);
  // A client that left cannot be told.
  (void)w.write("404 page not found\n");
}

void frame_unavailable(ResponseWriter& w) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(503);
  (void)w.write("the frame could not be taken\n");
}

// A decimal integer of digits alone.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_int(s);
}

void serve_frame(const aiviewing::SceneDeps& d, Request& req, ResponseWriter& w) {
  const Context& ctx = req.context();
  const std::optional<int64_t> id = decimal(path_param(req, "id"));
  const std::string_view name = path_param(req, "frame");
  std::optional<int64_t> ms;
  if (name.ends_with(".jpg")) ms = decimal(name.substr(0, name.size() - 4));
  if (!id || !ms) return frame_not_found(w);
  auto jpeg = aiviewing::answer_frame(ctx, d, viewer_param(ctx), *id, *ms);
  if (!jpeg) {
    if (jpeg.error().is(aiviewing::kFileNotFound)) return frame_not_found(w);
    return frame_unavailable(w);
  }
  http::StringSource src(std::move(*jpeg));
  w.headers().set("Cache-Control", "private, max-age=900");
  // A client that left has already ended the answer.
  (void)http::serve_content(req, w, src, {.content_type = "image/jpeg"});
}

}  // namespace

void register_scene(Api& api, Router& router, const aiviewing::SceneDeps& d) {
  api.op<AskAboutSceneInput, aiviewing::SceneAnswer>(
      {.method = "POST",
       .path = "/api/files/{id}/questions",
       .id = "askAboutScene",
       .summary = "Ask about what is on screen at a moment of a file",
       .description =
           "One frame of the file at the position is sent with the title and its description, "
           "the subtitles up to then, the cast and the summaries of the episodes before, to a "
           "model on the key the person's calls use; the answer takes a few seconds and the "
           "player pauses meanwhile. A call that fails or runs into the limit is the outcome "
           "failed with the failure, not an error. With a model that reads no pictures the "
           "answer is made from the text alone and madeFrom says so. 403 ai-unavailable while "
           "the person has no questions while watching; 404 for a file they can't see. From API "
           "level 44.",
       .tags = {"ai"},
       .errors = {401, 403, 404, 422}},
      [d](Call& call, const AskAboutSceneInput& in) -> Result<aiviewing::SceneAnswer> {
        const Context& ctx = call.ctx();
        const AiAsker who = TRY(ai_person(ctx));
        auto answer = aiviewing::ask_about_scene(ctx, d, {.id = who.user_id, .admin = who.admin},
                                                 viewer_param(ctx), in.id, in.body);
        if (!answer) return fail(scene_problem(std::move(answer).error()));
        return answer;
      });
  // HEAD is answered by the same handler; a media token or a cast token
  // opens it, as they open the player's other pictures.
  router.handle("GET", "/api/files/{id}/frames/{frame}", {.media = true, .cast = true},
                [d](Request& req, ResponseWriter& w) { serve_frame(d, req, w); });
}

}  // namespace vc::api

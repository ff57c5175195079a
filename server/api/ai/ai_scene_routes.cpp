#include <fmt/format.h>

#include "api/ai/ai_scene.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/frame/limits_checks.h"
#include "base/text.h"
#include "db/queries.h"
#include "http/content.h"

namespace vc::api {
namespace {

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

void serve_frame(const SceneDeps& d, Request& req, ResponseWriter& w) {
  const Context& ctx = req.context();
  const std::optional<int64_t> id = decimal(path_param(req, "id"));
  const std::string_view name = path_param(req, "frame");
  std::optional<int64_t> ms;
  if (name.ends_with(".jpg")) ms = decimal(name.substr(0, name.size() - 4));
  if (!id || !ms || *ms % 1000 != 0 || !d.queries) return frame_not_found(w);
  auto row = d.queries->get<db::MediaFileQueries>().get_media_file(ctx, *id);
  if (!row || !file_seen(ctx, *d.queries, *row)) return frame_not_found(w);
  const int64_t duration = row->duration_ms.value_or(0);
  if (*ms >= std::max<int64_t>(duration, 1000)) return frame_not_found(w);
  auto jpeg = scene_frame(ctx, d, *ms, *row);
  if (!jpeg) {
    d.log.warn("could not take a frame for an answer",
               {{"file_id", row->id}, {"ms", *ms}, {"err", jpeg.error()}});
    return frame_unavailable(w);
  }
  http::StringSource src(std::move(*jpeg));
  w.headers().set("Cache-Control", "private, max-age=900");
  // A client that left has already ended the answer.
  (void)http::serve_content(req, w, src, {.content_type = "image/jpeg"});
}

}  // namespace

void register_scene(Api& api, Router& router, const SceneDeps& d) {
  api.op<AskAboutSceneInput, SceneAnswer>(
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
      [d](Call& call, const AskAboutSceneInput& in) -> Result<SceneAnswer> {
        return ask_about_scene(call.ctx(), d, in);
      });
  // HEAD is answered by the same handler; a media token or a cast token
  // opens it, as they open the player's other pictures.
  router.handle("GET", "/api/files/{id}/frames/{frame}", {.media = true, .cast = true},
                [d](Request& req, ResponseWriter& w) { serve_frame(d, req, w); });
}

}  // namespace vc::api

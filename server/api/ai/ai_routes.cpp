/*
 * Registers the AI status route and the other AI route groups, and makes the callback that tells
 * clients when someone's AI features changed. The status route finds the signed-in person first
 * and then asks the gateway about them. The viewing routes share one set of dependencies, which is
 * also copied into the scene questions.
 */
#include "api/ai/ai_routes.h"

#include "api/ai/ai_scene.h"
#include "api/ai/ai_settings_routes.h"
#include "api/ai/ai_tonight.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/ai/matching_routes.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/auth_guards.h"
#include "api/frame/registrars.h"
#include "db/queries.h"
#include "events/events.h"

namespace vc::api {

std::function<void(int64_t)> ai_changed_publisher(events::Bus* bus) {
  // Captures the plain pointer, so a bus that is given must outlive the returned function.
  return [bus](int64_t user_id) {
    if (!bus) return;
    if (user_id == 0) {
      bus->publish(events::kAIChanged, json::object{});
      return;
    }
    bus->publish(events::kAIChanged, json::object{},
                 events::Audience{.user_id = user_id, .private_ = true});
  };
}

void register_ai_settings(Api& api, const AiDeps& a) {
  api.op<NoInput, ai::Status>(
      {.method = "GET",
       .path = "/api/ai",
       .id = "getAI",
       .summary = "Which AI features the signed-in person has",
       .description =
           "For apps' entry points: each feature, whether the person has it and why not, and the "
           "key in use for them (never the key itself). Off on a server where an admin hasn't "
           "turned AI features on, which is the default. getMe carries the same as user.ai while "
           "AI is on. From API level 44.",
       .tags = {"ai"},
       .errors = {401}},
      [gateway = a.gateway](Call& call, const NoInput&) -> Result<ai::Status> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        auto s = gateway->status(call.ctx(), {.id = who.user_id, .admin = who.admin});
        // Any gateway failure becomes an internal error here; features that are off are not
        // failures but a normal status.
        if (!s) return fail(std::move(s).error().with_kind(ErrorKind::Internal));
        return std::move(*s);
      });
  // The AI route groups, in their order: the personal AI routes, the
  // server's AI settings and Find matches.
  register_ai_keys(api, a);
  register_server_ai(api, a);
  register_matching(api, a);
}

void register_ai_viewing(Api& api, Router& router, const AiDeps& a,
                         const aiviewing::SceneDeps& scene) {
  // Recaps, Ask, the scene questions and Tonight, as they arrived.
  register_recap(api, a);
  register_ask(api, a);
  // Works on a copy, so the caller's scene stays as it was. The five fields set below come from
  // the shared AI dependencies, whatever scene held in them; the rest is kept from scene.
  aiviewing::SceneDeps questions = scene;
  questions.gateway = a.gateway.shared();
  questions.viewing = a.viewing.shared();
  questions.queries = a.queries;
  questions.scene_tracks = a.scene_tracks;
  questions.log = a.log;
  register_scene(api, router, questions);
  register_tonight(api, a);
}

}  // namespace vc::api

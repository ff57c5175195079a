#include "api/ai/ai_routes.h"

#include "api/ai/ai_scene.h"
#include "api/ai/ai_settings_routes.h"
#include "api/ai/ai_tonight.h"
#include "api/ai/ai_viewing.h"
#include "api/ai/ai_viewing_routes.h"
#include "api/ai/matching_routes.h"
#include "api/areas.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/auth_guards.h"
#include "api/frame/registrars.h"
#include "api/frame/related_records.h"
#include "db/queries.h"
#include "events/events.h"
#include "playback/sessions/manager.h"
#include "preferences/preferences.h"

namespace vc::api {

std::function<void(int64_t)> ai_changed_publisher(events::Bus* bus) {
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

namespace {

// The questions while watching from the areas' services: the transcoder's
// abilities from the playback manager, the languages from the person's
// stored preferences, other titles from the people pages.
SceneDeps scene_deps(const Areas& a, const AiDeps& viewing) {
  SceneDeps d{.gateway = viewing.gateway,
              .viewing = viewing.viewing,
              .queries = viewing.queries,
              .scene_tracks = viewing.scene_tracks,
              .log = viewing.log};
  if (playback::Manager* m = a.playback.start.manager)
    d.capabilities = [m](const Context& ctx) { return m->capabilities_context(ctx); };
  if (auto read = a.playback.start.preferences)
    d.languages = [read](const Context& ctx, int64_t user) -> Result<std::vector<std::string>> {
      const preferences::Preferences p = TRY(read->load(ctx, user));
      std::vector<std::string> out = p.subtitles.languages;
      out.insert(out.end(), p.audio.languages.begin(), p.audio.languages.end());
      return out;
    };
  d.person_titles = [r = a.related](const Context& ctx, int64_t person) {
    return person_detail(ctx, r, person);
  };
  return d;
}

}  // namespace

void register_ai(Api& api, Router& router, const Areas& a) {
  std::shared_ptr<ai::Gateway> gateway = a.ai.gateway;
  if (!gateway) gateway = std::make_shared<ai::Off>();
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
      [gateway](Call& call, const NoInput&) -> Result<ai::Status> {
        const AiAsker who = TRY(ai_person(call.ctx()));
        auto s = gateway->status(call.ctx(), {.id = who.user_id, .admin = who.admin});
        if (!s) return fail(std::move(s).error().with_kind(ErrorKind::Internal));
        return std::move(*s);
      });
  // The AI route groups, in their order; the personal AI routes, the
  // server's AI settings and Find matches come before the play log, and
  // recaps, Ask, Tonight and the scene questions after it, as they arrive.
  register_ai_keys(api, a.ai);
  register_server_ai(api, a.ai);
  register_matching(api, a.ai);
  register_play_log(api, a.play_log);
  AiDeps viewing = a.ai;
  viewing.gateway = gateway;
  if (!viewing.viewing) viewing.viewing = std::make_shared<AiViewing>();
  register_recap(api, viewing);
  register_ask(api, viewing);
  register_scene(api, router, scene_deps(a, viewing));
  register_tonight(api, viewing);
}

}  // namespace vc::api

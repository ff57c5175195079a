// How files would play for a device before the person picks one.
#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/viewer_link.h"
#include "api/playback/subtitle_routes.h"
#include "auth/request_credentials.h"
#include "playstart/plans.h"

namespace vc::api {

// Registers the planning call. The handler checks the list, lets plan_files decide for each file
// and copies the decisions into the answer.
void register_plans(Api& api, const SubtitlesDeps& d) {
  api.op<PlansInput, PlaybackPlans>(
      {.method = "POST",
       .path = "/api/playback/plans",
       .id = "planPlayback",
       .summary = "How files would play for a device, without starting playback",
       .description = "Runs the playback decision for each file against the client's profile, as "
                      "starting playback would, but starts no session and records no play. "
                      "Clients show it on version lists (Direct play, Remux, audio to AAC).",
       .tags = {"playback"},
       // Under /api/playback/, as the players' other calls: a media token
       // may ask, which spends nothing.
       .media = true,
       .errors = {422}},
      [d](Call& call, const PlansInput& in) -> Result<PlaybackPlans> {
        const Context& ctx = call.ctx();
        // Refused before any planning, so an empty list is a 422 and not an empty success.
        if (in.body.file_ids.empty()) return fail(problem(422, "fileIds needs at least one file"));
        const auth::User* user = auth::user_from(ctx);
        // TRY hands a planning error straight back as the call's result. Tracks left out of the
        // body count as false, and a request with no user in its context is planned under user id
        // 0.
        const auto plans = TRY(playstart::plan_files(
            ctx, in.body.file_ids, in.body.profile, in.body.tracks.value_or(false),
            user != nullptr ? user->id : 0, viewer_param(ctx), d.start));
        PlaybackPlans out;
        // There may be fewer plans than ids asked for: a missing file gets none and a repeated id
        // gets one. file_id is therefore what ties a plan to its file, not its position.
        for (const auto& p : plans)
          out.items.push_back({.file_id = p.file_id,
                               .mode = p.decision.mode,
                               .protocol = p.decision.protocol,
                               .reasons = p.decision.reasons,
                               .video = p.decision.video,
                               .audio = p.decision.audio,
                               .audio_tracks = p.decision.audio_tracks,
                               .subtitles = p.decision.subtitles});
        return out;
      });
}

}  // namespace vc::api

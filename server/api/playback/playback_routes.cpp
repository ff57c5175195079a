/*
 * Checks a play request, turns it into a playback decision, and registers the operations that
 * start a play, describe the transcoder and stop a session. A start goes through file_playback,
 * which validates the body and gathers who asks and from where before handing over to playstart;
 * add_media_token then completes the decision. The handlers reach the sessions through the one
 * manager in d.start. Each handler holds its own copy of the PlaybackDeps record, whose recorder
 * and tuners are references, so those must outlive the routes.
 */
#include "api/playback/playback_routes.h"

#include <cctype>

#include "api/frame/auth_guards.h"
#include "api/frame/problem.h"
#include "api/frame/start_answers.h"
#include "api/frame/upload_pacing.h"
#include "api/frame/viewer_link.h"
#include "api/playback/playback_records.h"
#include "auth/request_credentials.h"
#include "auth/service.h"
#include "db/settings_queries.h"
#include "netguard/guard.h"
#include "playback/decision/sidecar_files.h"
#include "playback/sessions/ladder.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/temp_storage.h"
#include "playback/vod/rendition_cache.h"
#include "playstart/refusals.h"
#include "playstart/start.h"
#include "sidecars/index.h"

namespace vc::api {
namespace {

// Length and alphabet must both match: "00000000000000aa" passes, "ABC" fails on its length, and
// sixteen characters with an upper-case A fail on the letter.
bool play_id_shape(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

// Rules run in order and the first one broken gives the 422. An empty string counts as not given
// and passes, so a body that names none of these options is accepted.
Status check_playback_request(const playback::Request& r) {
  if (!r.play_id.empty() && !play_id_shape(r.play_id))
    return fail(problem(422, "playId must be 16 lower-case hexadecimal characters"));
  if (r.quality.size() > 32) return fail(problem(422, "quality is at most 32 characters"));
  if (!r.subtitle_mode.empty() && r.subtitle_mode != "auto" && r.subtitle_mode != "off")
    return fail(problem(422, "subtitleMode must be auto or off"));
  if (!r.playlist.empty() && r.playlist != "event" && r.playlist != "vod")
    return fail(problem(422, "playlist must be event or vod"));
  // A missing client is fine, but one that is sent must name its device: 0 or 65 characters are
  // refused, 64 pass.
  if (r.client && (r.client->device_id.empty() || r.client->device_id.size() > 64))
    return fail(problem(422, "client.deviceId must be 1 to 64 characters"));
  return ok();
}

namespace {

class IndexNames final : public playback::SidecarNames {
 public:
  explicit IndexNames(const sidecars::Index& index) : index_(index) {}
  std::optional<std::vector<std::string>> names(std::string_view folder) const override {
    auto [names, known] = index_.names(folder);
    // Keeps a folder the index does not know (nullopt) apart from a known folder without names (an
    // empty list).
    if (!known) return std::nullopt;
    return names;
  }

 private:
  const sidecars::Index& index_;
};

}  // namespace

// The result holds only a reference to the index, so the index must outlive every copy of this
// pointer.
std::shared_ptr<const playback::SidecarNames> sidecar_names(const sidecars::Index& index) {
  return std::make_shared<IndexNames>(index);
}

// Compares user ids, not sign-ins, so the same user may stop a session from another device.
// Without a signed-in user the answer is false.
bool owns_session(const Context& ctx, const playback::Session& session) {
  const auth::User* user = auth::user_from(ctx);
  return user != nullptr && user->id == session.user_id;
}

Result<playback::Decision> file_playback(Call& call, const PlaybackDeps& d, int64_t file_id,
                                         const playback::Request& body) {
  const Context& ctx = call.ctx();
  // A bad body returns here, before any start is attempted.
  TRY(check_playback_request(body));
  std::optional<playstart::Person> person;
  if (const auth::User* u = auth::user_from(ctx))
    person = playstart::Person{.id = u->id, .name = u->name};
  auto [client, known] = netguard::from(ctx);
  // Runs on the request's context, so a request that ends while the start still waits for its
  // first segment ends the start too.
  auto started = playstart::timed_file_playback(
      ctx,
      {.file_id = file_id,
       .body = body,
       .user_agent = std::string(call.request().header("User-Agent")),
       .person = std::move(person),
       .viewer = viewer_param(ctx),
       .client_address = known ? client.client() : std::nullopt,
       .remote = remote_upload(ctx)},
      d.start);
  // Playstart's errors become HTTP answers here, for example kFileNotFound a 404 and kUploadFull a
  // 429.
  if (!started) return fail(start_answer(started.error()));
  return std::move(*started);
}

void add_media_token(const Context& ctx, const PlaybackDeps& d, playback::Decision& decision) {
  // Only a sign-in's session may mint a media token: a request admitted by
  // a cast or media token gets none.
  const std::string key = auth::session_token_from(ctx);
  if (key.empty()) return;
  auto token = d.auth->media_token_for(ctx, key);
  if (token) {
    decision.media_token = std::move(*token);
  } else {
    // The play has already started by now, so a missing token must not turn the answer into a
    // failure.
    d.start.log.debug("no media token for the decision", {{"err", token.error()}});
  }
}

void register_playback(Api& api, Router& router, const PlaybackDeps& d) {
  register_recording_playback(api, router, d);

  api.op<PlaybackInput, playback::Decision>(
      {.method = "POST",
       .path = "/api/files/{id}/playback",
       .id = "startPlayback",
       .summary = "Decide how to play a file and start a session if needed",
       .description =
           "Given the client's capability profile, returns the cheapest playback mode that works: "
           "direct play of the original file, an HLS remux, an audio-only transcode, or a full "
           "transcode. HLS modes start an ffmpeg session; a new request that sends back the "
           "returned playId replaces that play's session (used for seeking), while other people "
           "watching the same file keep theirs.",
       .tags = {"playback"},
       .cast = true,
       .errors = {403, 404, 409, 422, 429, 500, 503}},
      [d](Call& call, const PlaybackInput& in) -> Result<playback::Decision> {
        // TRY returns a failed start at once, so a token is only asked for once there is a
        // decision to carry it.
        playback::Decision decision = TRY(file_playback(call, d, in.id, in.body));
        add_media_token(call.ctx(), d, decision);
        return decision;
      });

  api.op<NoInput, hwdevice::Capabilities>(
      {.method = "GET",
       .path = "/api/playback/capabilities",
       .id = "getPlaybackCapabilities",
       .summary = "What the server's ffmpeg can do",
       .tags = {"playback"},
       .media = true,
       .cast = true,
       .streamed = true,
       .errors = {503}},
      [d](Call&, const NoInput&) -> Result<hwdevice::Capabilities> {
        // A server without a transcoder has no ffmpeg to describe.
        if (!d.start.manager.available()) return fail(unavailable("transcoder not available"));
        // The background context keeps a caller that hangs up from cancelling the query.
        return d.start.manager.capabilities_context(Context::background());
      });

  register_local_status(router, d);

  api.op<SessionIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/playback/{session}",
       .id = "stopPlayback",
       .summary = "Stop a playback session",
       .description = "Only the user who started the session can stop it.",
       .tags = {"playback"},
       .media = true,
       .cast = true,
       .status = 204,
       .errors = {403}},
      [d](Call& call, const SessionIdInput& in) -> Result<NoBody> {
        auto session = d.start.manager.get(in.session);
        // An unknown session answers 204, so repeating a stop does no harm. A download session
        // gets the same answer and is left running.
        if (!session || (*session)->download) return NoBody{};
        // Must come before the stop, which is given only the session's id and not who asks.
        if (!owns_session(call.ctx(), **session))
          return fail(problem(403, "this playback session belongs to someone else"));
        d.start.manager.stop(in.session);
        return NoBody{};
      });

  // The raw media routes of the group (the file stream, subtitle tracks,
  // session media) register after these operations, each from its own
  // record, in the playback registrar.
}

}  // namespace vc::api

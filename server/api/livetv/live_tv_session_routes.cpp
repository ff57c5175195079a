/*
 * Serves live TV sessions over HTTP: JSON calls that start, read, keep and stop a session, a list
 * of current activity, and the playlist and segment fetches of the player. Each route first turns
 * the request into a livetv::Owner through owner_step and then hands the work to the registry,
 * which holds the session state; none is kept here. Views from a start, read or heartbeat all
 * leave through answer(), which maps errors and fits the view to the caller. A client starts a
 * session, then reads or heartbeats it by id while fetching media under the same id.
 * register_live_tv_sessions binds the handlers to their paths.
 */
#include "api/livetv/live_tv_session_routes.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "access/service.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/media_delivery.h"
#include "api/frame/operation.h"
#include "api/frame/problem.h"
#include "api/frame/recording_answers.h"
#include "api/frame/registrars.h"
#include "api/frame/upload_pacing.h"
#include "api/frame/viewer_link.h"
#include "api/livetv/live_tv_routes.h"
#include "api/livetv/live_tv_session_records.h"
#include "auth/request_credentials.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "http/content.h"
#include "livetv/errors.h"
#include "livetv/service.h"
#include "preferences/preferences.h"

namespace vc::api {

namespace {

constexpr std::string_view kMediaUnavailable = "live media unavailable";
// A longer playlist is cut at this size, not refused.
constexpr size_t kMaxPlaylistBytes = 65'536;
constexpr int64_t kMaxWaitMs = 10'000;
// Bits per second. A start that claims more is refused as a bad device profile.
constexpr int64_t kMaxThroughput = 1'000'000'000'000;

// The effect a sound preference asks for: "medium" and "high" only.
std::string effect_of(std::string_view preference) {
  return preference == "medium" || preference == "high" ? std::string(preference) : "";
}

// Who is asking, as a session's owner: 401 without a sign-in, 503 without
// the registry.
Result<livetv::Owner> owner_step(const Context& ctx, const LiveTVSessionsDeps& d) {
  // The sign-in comes before the registry check, so a caller without one is told so even when live
  // TV is unavailable.
  const auth::User user = TRY(current_user(ctx));
  TRY(d.sessions.available());
  return live_owner(user, viewer_param(ctx));
}

bool apple_app(Call& call) {
  return apple_user_agent(call.request().headers().get("User-Agent"));
}

// An admin whose admin work is not allowed from this request may cancel
// the recording taking over the tuner only if the recorder, asked as the
// person acting here, says so.
void recheck_takeover(const Context& ctx, const dvr::Household& recordings,
                      livetv::SessionView& v) {
  // This function can only take the permission away: with no recorder, no takeover or a flag that
  // is already false there is nothing to do.
  if (!recordings.usable() || v.takeover_recording_id.empty() || !v.takeover_can_cancel) return;
  auto user = current_user(ctx);
  if (!user) return;
  const dvr::Owner actor = recording_actor(ctx, *user);
  // The owner given to the registry carries the sign-in's own admin flag. If the person acting
  // here has the same standing, the registry's answer holds; if an admin is acting without admin
  // rights, the recorder is asked again.
  if (actor.admin == user->is_admin) return;
  auto r = recordings.get(ctx, v.takeover_recording_id, actor);
  // A recording that cannot be read counts as one that cannot be cancelled.
  v.takeover_can_cancel = r && r->can_cancel;
}

// Common end of start, read and heartbeat. The takeover flag is corrected while the view is still
// held here, and the view is then moved into the client-specific form.
Result<livetv::SessionView> answer(Call& call, const LiveTVSessionsDeps& d,
                                   Result<livetv::SessionView> r) {
  if (!r) return fail(live_error(r.error()));
  recheck_takeover(call.ctx(), d.recordings, *r);
  return live_for_client(apple_app(call), std::move(*r));
}

// Checks the request, picks one of three ways to start and wraps it as a step for start_replacing,
// which runs it around the session being left. The checks come first, so a refused request never
// reaches start_replacing and the old session is left alone.
Result<livetv::SessionView> start(Call& call, const LiveTVStartBody& in,
                                  const LiveTVSessionsDeps& d) {
  const Context& ctx = call.ctx();
  livetv::Owner owner = TRY(owner_step(ctx, d));
  const preferences::Preferences prefs =
      TRY(preferences::load_preferences(ctx, owner.user_id, d.queries));
  // Only a start loads the sound preferences; the other routes pass an owner without them.
  owner.effects.dialogue = effect_of(prefs.audio.dialogue_boost);
  owner.effects.loudness = effect_of(prefs.audio.reduce_loud_sounds);
  const bool auto_recovery = in.auto_recovery.value_or(false);
  if (auto_recovery && in.quality != "auto") return fail(live_error(Error(livetv::kErrQuality)));
  // Automatic quality needs shared tuner streams: without them an
  // automatic start with a good profile is refused as a fixed one would be.
  if (auto_recovery) {
    // The missing profile is tested before validation. A throughput above the limit is refused and
    // not lowered, while an absent one counts as 0.
    if (!in.profile || !livetv::validate_live_profile(in.profile) ||
        in.initial_throughput_bps.value_or(0) > kMaxThroughput)
      return fail(live_error(Error(livetv::kErrDeviceProfile)));
    if (!d.sessions.supports_automatic()) return fail(live_error(Error(livetv::kErrQuality)));
    // Adaptive ladders only where the server allows them and the client asks.
    if (d.adaptive_hls && in.adaptive.value_or(false)) {
      // The step borrows ctx, in and owner by reference, so it must be run before this function
      // returns and must not be stored.
      const livetv::Viewing::StartStep adaptive = [&] {
        return d.sessions.start_adaptive(ctx, in.channel_id, in.request_id, owner, in.client_name,
                                         in.profile, in.initial_throughput_bps.value_or(0),
                                         remote_upload(ctx));
      };
      return answer(call, d,
                    d.sessions.start_replacing(ctx, in.replaces, in.request_id, adaptive, owner));
    }
    // Takes the same arguments as the adaptive step, so a new start option that matters to both
    // has to be added twice.
    const livetv::Viewing::StartStep automatic = [&] {
      return d.sessions.start_automatic(ctx, in.channel_id, in.request_id, owner, in.client_name,
                                        in.profile, in.initial_throughput_bps.value_or(0),
                                        remote_upload(ctx));
    };
    return answer(call, d,
                  d.sessions.start_replacing(ctx, in.replaces, in.request_id, automatic, owner));
  }
  // A channel change decides what becomes of the session being left
  // around the ordinary start.
  const livetv::Viewing::StartStep plain = [&] {
    // Here the requested quality is passed on as received, even when empty or "auto"; the registry
    // decides what it means.
    return d.sessions.start(ctx, in.channel_id, in.quality, in.request_id, owner, in.client_name,
                            in.profile);
  };
  // Goes through start_replacing even when replaces is empty, so there is one way in for first
  // starts and channel changes alike.
  return answer(call, d, d.sessions.start_replacing(ctx, in.replaces, in.request_id, plain, owner));
}

Result<livetv::SessionView> read(Call& call, const LiveTVSessionStatusInput& in,
                                 const LiveTVSessionsDeps& d) {
  const Context& ctx = call.ctx();
  const livetv::Owner owner = TRY(owner_step(ctx, d));
  // An absent wait becomes 0 and replies at once, 4000 stays 4000, and 25000 becomes 10000, which
  // bounds how long one request can be held open.
  const int64_t wait = std::clamp<int64_t>(in.wait_ms.value_or(0), 0, kMaxWaitMs);
  return answer(call, d,
                d.sessions.status_wait(ctx, in.id, std::chrono::milliseconds(wait), owner));
}

// Serves ordinary and automatic sessions alike: a client that sends only paused gets zeros, false
// and empty values for the rest.
Result<livetv::SessionView> heartbeat(Call& call, const LiveTVHeartbeatInput& in,
                                      const LiveTVSessionsDeps& d) {
  const Context& ctx = call.ctx();
  const livetv::Owner owner = TRY(owner_step(ctx, d));
  const auto& b = in.body;
  // A generation below 0 names none a session could have offered.
  auto generation = [](const std::optional<int64_t>& g) {
    // The floor has to come before the cast: -1 turned straight into uint64_t would be
    // 18446744073709551615, a huge generation instead of none.
    return static_cast<uint64_t>(std::max<int64_t>(g.value_or(0), 0));
  };
  livetv::AutomaticHeartbeat hb{.adaptive_failed = b.adaptive_failed.value_or(false),
                                .rendition_height = b.rendition_height.value_or(0),
                                .rendition_bitrate = b.rendition_bitrate.value_or(0),
                                .state = b.state,
                                .buffered_ms = b.buffered_ms.value_or(0),
                                .throughput_bps = b.throughput_bps.value_or(0),
                                .throughput_age_ms = b.throughput_age_ms,
                                .stalls = b.stalls,
                                .switch_generation = generation(b.switch_generation),
                                .switch_failed_generation = generation(b.switch_failed_generation),
                                .remote = remote_upload(ctx)};
  // A rate measured while the server paced its sends says nothing of the link.
  if (hb.remote && d.upload.usable()) {
    // Both parts are needed: pacing must be in force and a rate must be set. Local viewers skip
    // this step and keep the default of server_paced.
    const upload::Snapshot snap = d.upload.snapshot();
    hb.server_paced = snap.enforcing && snap.configured_bps > 0;
  }
  return answer(call, d,
                d.sessions.heartbeat_automatic(ctx, in.id, owner, b.paused,
                                               b.interacted.value_or(false), hb));
}

Result<NoBody> stopped(Status st) {
  // A session that is already gone counts as stopped, so a client may repeat its DELETE after a
  // lost reply and get the same answer.
  if (!st && !st.error().is(livetv::kErrSessionNotFound)) return fail(live_error(st.error()));
  return NoBody{};
}

// Builds the two lists behind separate gates. A caller who fails a gate gets a shorter or empty
// answer rather than a refusal.
Result<LiveTVActivity> activity(Call& call, const LiveTVSessionsDeps& d) {
  const Context& ctx = call.ctx();
  const livetv::Owner owner = TRY(owner_step(ctx, d));
  const auth::User user = TRY(current_user(ctx));
  // Worked out for this request, which is not the same as reading user.is_admin; the gates on
  // tuners and sessions below use this value.
  const bool admin = live_admin(ctx, d.queries, user);
  LiveTVActivity out;
  if (!admin) {
    auto allowed = d.tuners.allows(ctx, false, viewer_param(ctx));
    // A check that fails is treated like a no: the reply is an empty list, not an error.
    if (!allowed || !*allowed) return out;
  }
  // While someone is seeing the server as another person, sessions are listed only if admin still
  // holds for this request.
  if (seeing_as(ctx) == 0 || admin) out.items = d.sessions.activity(admin, owner);
  // Comes after the sessions, so a viewer without access to recordings still gets the live list.
  if (!d.recordings.allowed(ctx, owner)) return out;
  const dvr::Owner actor = recording_actor(ctx, user);
  for (auto& r : d.in_progress(ctx)) {
    if (!recording_seen(ctx, d.queries, RecordingRef{.media_file_id = r.media_file_id}, ""))
      continue;
    // The recording's owner is optional and is tested before it is read. With owner 7, user 7 and
    // an admin may cancel; with no owner, only an admin may.
    r.can_cancel = actor.admin || (r.user_id && *r.user_id == actor.user_id);
    out.recordings.push_back(std::move(r));
  }
  return out;
}

// An admin's stop of a recording in progress cancels it; any other id is
// a live session's.
Result<NoBody> admin_stop(Call& call, std::string_view id, const LiveTVSessionsDeps& d) {
  const Context& ctx = call.ctx();
  // The owner itself is not needed; the call is made for its refusals, before anything is stopped.
  TRY(owner_step(ctx, d));
  // Without a recorder no id is a recording's.
  const dvr::Owner actor{.admin = true};
  // The lookup tells the two kinds of id apart, so it has to come before the session stop, which
  // would report success for an id it does not know.
  if (d.recordings.get(ctx, id, actor)) {
    Status st = d.recordings.cancel(ctx, id, actor);
    if (!st) return fail(recording_error(st.error()));
    return NoBody{};
  }
  return stopped(d.sessions.admin_stop(id));
}

// The registry's running sessions as the tray's plays.
class RegistryPlays final : public playstart::LiveTvActivity {
 public:
  // Keeps a reference and no copy, so the registry must outlive this object and every shared
  // pointer to it.
  explicit RegistryPlays(livetv::Viewing& sessions) : sessions_(sessions) {}
  // A server without live playback offers none.
  bool offered() const override { return bool(sessions_.available()); }
  std::vector<playstart::LiveViewer> sessions() override {
    std::vector<playstart::LiveViewer> out;
    // There is no request here to take an owner from, so a bare admin owner stands for the server
    // itself.
    const auto views = sessions_.activity(true, livetv::Owner{.admin = true});
    out.reserve(views.size());
    // Copies a few fields out of each view, so the result is a snapshot that does not follow later
    // changes.
    for (const auto& v : views)
      out.push_back({.id = v.id,
                     .user = v.user_name,
                     .channel_number = v.channel.number,
                     .channel_name = v.channel.name,
                     .state = v.state,
                     .started = v.started_at});
    return out;
  }

 private:
  livetv::Viewing& sessions_;
};

void plain(http::ResponseWriter& w, int status, std::string_view text) {
  // Headers must be set before write_header sends them.
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.write_header(status);
  // The client may have left; nobody is left to tell.
  (void)w.write(text);
}

// Goes by the ending alone; anything that is neither .mp4 nor .m4s is labelled MPEG transport
// stream.
std::string_view segment_type(std::string_view name) {
  if (name.ends_with(".mp4")) return "video/mp4";
  if (name.ends_with(".m4s")) return "video/iso.segment";
  return "video/mp2t";
}

// Answers a player's fetch of one playlist or segment. The registry resolves id and name for this
// owner; the name's ending then decides whether the reply is rewritten as playlist text or
// streamed as a file.
void serve_media(const LiveTVSessionsDeps& d, http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.context();
  auto owner = owner_step(ctx, d);
  if (!owner) return plain(w, 401, "sign in required");
  const std::string_view name = path_param(req, "name");
  auto media = d.sessions.media(ctx, path_param(req, "id"), name, *owner);
  if (!media) {
    const Error& err = media.error();
    // Only the two access errors get their own status. All others become 404, and the body is the
    // same in each case, so the text does not tell why a fetch failed.
    const int status = livetv::failed_with(err, livetv::kErrAccessOff)     ? 403
                       : livetv::failed_with(err, livetv::kErrAccessCheck) ? 503
                                                                           : 404;
    return plain(w, status, kMediaUnavailable);
  }
  // Set before the branch so that playlists and segments both carry it. A playlist changes as the
  // channel goes on and may hold the caller's token, so it must not be stored.
  w.headers().set("Cache-Control", "private, no-store");
  w.headers().set("X-Content-Type-Options", "nosniff");
  if (name.ends_with(".m3u8")) {
    // The registry may hold a playlist in memory or as a file; memory is tried first.
    const std::string* bytes = media->playlist();
    std::string text;
    if (bytes) {
      text = bytes->substr(0, kMaxPlaylistBytes);
    } else if (auto* file = media->file()) {
      // A ladder's playlist would be a file; none is written today.
      text.resize(static_cast<size_t>(std::min<int64_t>(file->size, kMaxPlaylistBytes)));
      auto got = io::read_full_at(*file->reader, 0, text);
      if (!got) return plain(w, 500, "playlist unavailable");
    }
    const std::string token = auth::media_token_from(ctx);
    // A player let in by a media token makes its next requests from the lines of the playlist, so
    // the token has to be put there. This follows the size cut, so added tokens do not count
    // towards the limit.
    if (!token.empty()) text = tokenize_playlist(text, token);
    w.headers().set("Content-Type", "application/vnd.apple.mpegurl");
    w.write_header(200);
    (void)w.write(text);
    return;
  }
  // A name without the playlist ending has to resolve to a file; otherwise the reply is the same
  // 404 as for unknown media.
  playback::SegmentFile* file = media->file();
  if (!file) return plain(w, 404, kMediaUnavailable);
  w.headers().set("Content-Type", segment_type(name));
  serve_segment_file(req, w, *file);
}

}  // namespace

// Copies identity and limits only. The admin flag is the sign-in's own, which is why
// recheck_takeover compares it with the person acting, and effects stay at their default until
// start() fills them.
livetv::Owner live_owner(const auth::User& user, const access::Viewer& viewer) {
  return {.user_id = user.id,
          .sign_in_id = user.sign_in_id,
          .name = user.name,
          .admin = user.is_admin,
          .viewer = viewer};
}

// Builds a function that turns a sign-in id into a fresh owner without needing an HTTP request. It
// borrows both services, so they must outlive it and every copy of it.
std::function<Result<livetv::Owner>(const Context&, std::string_view)> live_sign_in(
    auth::Service& auth, access::Service& limits) {
  return
      [&auth, &limits](const Context& ctx, std::string_view sign_in_id) -> Result<livetv::Owner> {
        auto user = auth.validate_sign_in(ctx, sign_in_id);
        if (!user) {
          // Only a sign-in that is no longer valid becomes kErrSignInEnded. Other errors pass
          // unchanged, so that a failed lookup is not mistaken for a sign-out.
          if (user.error().is(auth::kNotSignedIn)) return fail(livetv::kErrSignInEnded);
          return fail(user.error());
        }
        // Limits are looked up on each call, so a later change to them shows in the next owner.
        const access::Viewer viewer = TRY(limits.viewer_for(ctx, user->id, user->is_admin));
        return live_owner(*user, viewer);
      };
}

std::shared_ptr<playstart::LiveTvActivity> live_tv_plays(livetv::Viewing& sessions) {
  return std::make_shared<RegistryPlays>(sessions);
}

// Needs the app's prefix at the very start and a platform mark later on. The match is exact: "
// (ios; 17)" passes, while " (iOS; 17)" and " (android; 14)" do not.
bool apple_user_agent(std::string_view ua) {
  return ua.starts_with("VellumCast/") && (ua.find(" (ios;") != std::string_view::npos ||
                                           ua.find(" (tvos;") != std::string_view::npos);
}

livetv::SessionView live_for_client(bool apple_app, livetv::SessionView view) {
  constexpr std::string_view kLive = "/hls/live.m3u8";
  // Swaps only the ending: /api/live-tv/sessions/s1/hls/live.m3u8 is 38 characters and the ending
  // 14, so the text from position 24 on becomes /hls/master.m3u8. The ends_with test also keeps
  // the subtraction from going below zero. Other URLs and other clients keep the view as it is.
  if (apple_app && view.url.ends_with(kLive))
    view.url.replace(view.url.size() - kLive.size(), kLive.size(), "/hls/master.m3u8");
  return view;
}

// Each handler captures its own copy of d, so the caller's struct need not last, but whatever it
// refers to must live as long as the routes.
void register_live_tv_sessions(Api& api, Router& router, const LiveTVSessionsDeps& d) {
  api.op<LiveTVStartInput, livetv::SessionView>(
      {.method = "POST",
       .path = "/api/live-tv/sessions",
       .id = "startLiveTV",
       .summary = "Start a channel at the live edge",
       .tags = {"live-tv"},
       .cast = true,
       .errors = {403, 404, 409, 422, 429, 503}},
      [d](Call& call, const LiveTVStartInput& in) { return start(call, in.body, d); });
  api.op<LiveTVSessionStatusInput, livetv::SessionView>(
      {.method = "GET",
       .path = "/api/live-tv/sessions/{id}",
       .id = "getLiveTVSession",
       .summary = "Read the state of this sign-in's live session",
       .tags = {"live-tv"},
       .cast = true,
       .errors = {403, 404, 503}},
      [d](Call& call, const LiveTVSessionStatusInput& in) { return read(call, in, d); });
  api.op<LiveTVHeartbeatInput, livetv::SessionView>(
      {.method = "PUT",
       .path = "/api/live-tv/sessions/{id}",
       .id = "heartbeatLiveTV",
       .summary = "Keep a live session while playing or briefly paused",
       .tags = {"live-tv"},
       .cast = true,
       .errors = {403, 404, 409, 503}},
      [d](Call& call, const LiveTVHeartbeatInput& in) { return heartbeat(call, in, d); });
  // No 404 is listed because stopped() turns an unknown session into success.
  api.op<LiveTVSessionIdInput, NoBody>(
      {.method = "DELETE",
       .path = "/api/live-tv/sessions/{id}",
       .id = "stopLiveTV",
       .summary = "Release this sign-in's tuner and encoder before returning",
       .tags = {"live-tv"},
       .cast = true,
       .errors = {503}},
      [d](Call& call, const LiveTVSessionIdInput& in) -> Result<NoBody> {
        const livetv::Owner owner = TRY(owner_step(call.ctx(), d));
        return stopped(d.sessions.stop(in.id, owner));
      });
  api.op<NoInput, LiveTVActivity>({.method = "GET",
                                   .path = "/api/live-tv/activity",
                                   .id = "getLiveTVActivity",
                                   .summary = "Live TV sessions, separate from file history",
                                   .tags = {"live-tv"},
                                   .errors = {503}},
                                  [d](Call& call, const NoInput&) { return activity(call, d); });
  // Takes the id of either a live session or a recording in progress, as both appear in the
  // activity list.
  api.op<LiveTVSessionIdInput, NoBody>(
      admin_op({.method = "DELETE",
                .path = "/api/live-tv/activity/{id}",
                .id = "stopLiveTVAsAdmin",
                .summary = "Stop a specific Live TV viewer",
                .tags = {"live-tv"},
                .errors = {503}}),
      [d](Call& call, const LiveTVSessionIdInput& in) { return admin_stop(call, in.id, d); });
  // Goes straight on the router because the reply is playlist text or segment bytes and not a JSON
  // record; refusals are plain text to match.
  router.handle("GET", "/api/live-tv/sessions/{id}/hls/{name}",
                {.media = true, .cast = true, .plain_refusals = true},
                [d](http::Request& req, http::ResponseWriter& w) { serve_media(d, req, w); });
}

}  // namespace vc::api

/*
 * Turns a request to play a library file into a decision the player can follow, starting an HLS
 * session where one is needed. The work runs in a fixed order: file and switch checks, preferences
 * and quality caps, the track decision, the upload booking, the watch state, the session or direct
 * URL, and last the tracker's record. One decision is amended from stage to stage, and its play id
 * is settled before the booking, the session and the tracker use it. A failure part way must give
 * back what was taken, by a guard for the booking and by hand for the session. The timed entry
 * point wraps all this to log how long it took.
 */
#include "playstart/start.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "access/file_checks.h"
#include "activity/play_start.h"
#include "activity/tracker.h"
#include "base/path.h"
#include "db/errors.h"
#include "db/queries.h"
#include "netguard/guard.h"
#include "playback/decision/auto_quality.h"
#include "playback/decision/preferences.h"
#include "playback/decision/sidecar_files.h"
#include "playback/keyframes/keyframes.h"
#include "playback/keyframes/keyframes_near.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playback/sessions/start_timing.h"
#include "playstart/extras.h"
#include "playstart/playable_file.h"
#include "playstart/stream_info.h"
#include "playstart/vod_options.h"
#include "preferences/preferences.h"
#include "upload/limiter.h"
#include "watchstate/file_items.h"
#include "watchstate/service.h"

namespace vc::playstart {
namespace {

constexpr int64_t kDefaultRateBps = 8'000'000;
constexpr int64_t kMaxRateBps = 1'000'000'000'000;
// A resume point lies this far before the stored position, and is used as a start only when it is
// itself above kResumeAboveMs. A stored 9000 ms gives 4000 and the play starts at 0; a stored
// 12000 ms gives 7000 and starts there.
constexpr int64_t kResumeBackMs = 5000;
constexpr int64_t kResumeAboveMs = 5000;
constexpr auto kSlowStart = std::chrono::seconds(3);

// The upload booking of a start: released on every way out that does not
// end in success, kept for the play (released by its id when the tracker
// ends it) on success.
class BookingGuard {
 public:
  BookingGuard() = default;
  BookingGuard(const BookingGuard&) = delete;
  BookingGuard& operator=(const BookingGuard&) = delete;
  // Both release() and keep() empty the optional, so a booking is settled once: after keep() the
  // destructor finds nothing to give back.
  ~BookingGuard() { release(); }
  void hold(upload::Booking b) { booking_ = std::move(b); }
  void release() {
    if (booking_) booking_->release();
    booking_.reset();
  }
  void keep() {
    if (booking_) booking_->keep();
    booking_.reset();
  }

 private:
  std::optional<upload::Booking> booking_;
};

// The place of a step in kQualitySteps, or nothing for an unknown id. Callers compare places: a
// larger index is a lower quality.
std::optional<size_t> step_index(std::string_view id) {
  for (size_t i = 0; i < playback::kQualitySteps.size(); ++i)
    if (playback::kQualitySteps[i].id == id) return i;
  return std::nullopt;
}

struct StepChoice {
  playback::Step step;
  std::string reason;
};

// The step an automatic play starts at: the tracker's hint when it names
// one, else from the client's network and measurements.
StepChoice auto_step(const StartRequest& in, const PlayableFile& pf, const Person* user,
                     const Services& d) {
  const netguard::MaybeAddress& address = in.client_address;
  activity::AutoHint hint;
  // Without a person the tracker is not asked, and the empty hint leaves the choice to the network
  // and the source's rate.
  if (user != nullptr) {
    const playback::Client client = in.body.client.value_or(playback::Client{});
    const activity::Device device =
        activity::device_from(client.device_id, client.name, client.product, client.platform,
                              client.version, in.user_agent);
    hint = d.tracker.auto_hint(in.body.play_id, user->id, pf.file.id, device.key,
                               in.body.switch_generation,
                               address ? address->to_string() : std::string());
  }
  // A step name the table does not know falls back to the table's first step.
  if (!hint.step.empty()) {
    auto step = playback::find_step(hint.step).value_or(playback::kQualitySteps.front());
    return {step, hint.reason};
  }
  // The whole file's rate is preferred; the first video stream's stands in only when that is 0.
  // Both may be unknown, and then 0 is passed on.
  int64_t source = pf.info.bit_rate;
  if (source == 0 && !pf.info.video.empty()) source = pf.info.video.front().bit_rate;
  // Only an address classified as "local" counts as local; every other answer is treated as
  // remote.
  const auto network =
      netguard::classify(address) == "local" ? playback::Network::Local : playback::Network::Remote;
  // A hint without a step can still carry the tracker's measurements, so they are used here.
  const playback::AutoChoice c = playback::start_step(network, hint.estimate, hint.proven, source);
  return {playback::find_step(c.step).value_or(playback::kQualitySteps.front()), c.reason};
}

// Whether the play leaves every stream as the file has it, so nothing it
// runs depends on the encoders, filters or devices the detection finds:
// such a play needs no wait for it.
bool copies_every_stream(const playback::Decision& decision, const playback::Request& request) {
  const bool copied =
      decision.mode == playback::Mode::Direct || decision.mode == playback::Mode::Remux;
  // The mode alone does not settle it. An adaptive request, for one, may end as a ladder of
  // converted renditions even where the plain decision copies the video.
  return copied && !decision.video.strip_dv && !decision.burn_in && !request.adaptive;
}

std::string audio_language_of(const playback::Decision& decision) {
  for (const auto& t : decision.audio_tracks)
    if (t.index == decision.audio.index) return t.language;
  return "";
}

// The remote upload booking, stepping an automatic play down a quality
// step at a time while the limit cannot carry it.
Status book_upload(const PlayableFile& pf, const TrackPreferences& prefs,
                   std::span<const playback::Sidecar> sidecars,
                   std::span<const playback::SubtitleTrack> downloaded,
                   const hwdevice::Capabilities& caps, const playback::Request& viewer_capped,
                   playback::Decision& decision, playback::Request& req, BookingGuard& guard,
                   const Services& d) {
  // Only a lack of capacity leads to a step down, and only for an automatic play that is not a
  // quality switch. A play whose quality was chosen by hand is refused rather than quietly
  // lowered.
  auto booked = d.upload->reserve(decision.play_id, upload_booking(decision, pf.info.bit_rate));
  if (!booked && booked.error().is(upload::kNoCapacity) && decision.auto_choice &&
      req.switch_generation == 0) {
    const std::string ext(path::ext(pf.file.path));
    auto at = step_index(decision.auto_choice->step);
    // The search begins one step below the current one. If that step is not in the table, the loop
    // does not run and the refusal below follows.
    for (size_t i = at ? *at + 1 : playback::kQualitySteps.size();
         i < playback::kQualitySteps.size(); ++i) {
      const playback::Step& step = playback::kQualitySteps[i];
      // Each try starts from the request as capped for the viewer alone, not from the one already
      // capped by the failed step, so the caps of several steps never pile up.
      playback::Request lower = viewer_capped;
      lower.profile = step.cap(viewer_capped.profile);
      TrackedDecision t = decide_tracks(pf.info, ext, sidecars, downloaded, lower, caps, prefs);
      // The new decision must carry the id already settled for the play, since the session, the
      // tracker and the release of the booking go by it.
      t.decision.play_id = decision.play_id;
      booked = d.upload->reserve(decision.play_id, upload_booking(t.decision, pf.info.bit_rate));
      if (!booked) continue;
      t.decision.auto_choice =
          playback::AutoChoice{.step = std::string(step.id), .reason = "remote upload capacity"};
      // Decision and request are replaced together, so the session's bitrate limit and the
      // tracker's stream record describe the step that was booked.
      decision = std::move(t.decision);
      req = std::move(t.request);
      break;
    }
  }
  if (!booked) return fail(kUploadFull);
  guard.hold(std::move(*booked));
  return ok();
}

// The person's resume point of the file's first item; 0 without one.
int64_t resume_point(const Context& ctx, int64_t user_id, const watchstate::FileItems& items,
                     const Services& d) {
  if (items.item_type.empty() || items.item_ids.empty()) return 0;
  auto state = d.queries->get<db::WatchStateQueries>().get_watch_state(
      ctx, user_id, items.item_type, items.item_ids.front());
  if (!state) {
    // Having no row is the normal case for something not watched yet. Other errors are logged and
    // also count as no resume point, so the play still starts.
    if (!state.error().is(db::kNoRows))
      d.log.warn("could not read watch state", {{"err", state.error()}});
    return 0;
  }
  // A finished item starts again from the beginning. Otherwise the point is held at 0 or above: a
  // stored 3000 ms gives 0, not -2000.
  if (state->completed != 0) return 0;
  return std::max<int64_t>(state->position_ms - kResumeBackMs, 0);
}

Result<playback::Decision> start_file_playback(const Context& ctx, const StartRequest& in,
                                               const Services& d) {
  // 1. The file check comes first, then the switch generation, before any
  // other work.
  PlayableFile pf = TRY(playable_file(ctx, in.file_id, in.viewer, d));
  const db::MediaFile& file = pf.file;
  const probe::MediaInfo& info = pf.info;
  const std::string ext(path::ext(file.path));
  const Person* user = in.person ? &*in.person : nullptr;
  // 0 stands for no signed-in person in the calls below that take a user id.
  const int64_t uid = user ? user->id : 0;
  playback::Request req = in.body;

  // Generation 0 means this is no quality switch. The tracker is asked only once the other
  // conditions hold, and it checks the generation again when the play is continued, as it may go
  // stale while the start is being prepared.
  if (req.switch_generation != 0) {
    const bool accepted =
        user != nullptr && req.auto_recovery && req.quality == "auto" &&
        d.tracker.validate_switch(req.play_id, uid, file.id, req.switch_generation);
    if (!accepted) return fail(kStaleSwitch);
  }

  const std::vector<playback::Sidecar> sidecars = playback::sidecars_for(*d.sidecars, file.path);
  playback::mark_start(ctx, "sidecars");

  // What the encoder detection found, or none yet: a first play just after
  // a fresh start can come while it still tries encoders, which takes a
  // second or more on a busy machine.
  std::optional<hwdevice::Capabilities> answered = d.manager.answered_caps();
  const bool detected = answered.has_value();
  hwdevice::Capabilities caps = detected ? std::move(*answered) : d.manager.current_caps();
  playback::mark_start(ctx, "encoders");

  // Left empty without a person, and also where the request names an audio track and does not ask
  // for automatic subtitles, as nothing is then left for the preferences to choose.
  TrackPreferences prefs;
  if (user != nullptr) {
    preferences::Preferences loaded;
    if (d.preferences) loaded = TRY(d.preferences->load(ctx, uid));
    // Values other than "medium" and "high" become an empty string, which asks for no effect.
    auto effect = [](const std::string& v) {
      return v == "medium" || v == "high" ? v : std::string();
    };
    req.effects.dialogue = effect(loaded.audio.dialogue_boost);
    req.effects.loudness = effect(loaded.audio.reduce_loud_sounds);
    if (req.subtitle_mode == "auto" || !req.audio_index) {
      prefs = TRY(with_show_tracks(ctx, uid, file.id,
                                   TrackPreferences{.audio_languages = loaded.audio.languages,
                                                    .subtitles = loaded.subtitles},
                                   d));
    }
  }
  playback::mark_start(ctx, "preferences");

  req.profile = access::cap_to_viewer(in.viewer, file.height.value_or(0), req.profile);
  // Kept before the quality step narrows the profile: the upload step-down and the adaptive check
  // near the end both need the viewer's own limits without that step.
  const playback::Request viewer_capped = req;

  std::optional<playback::AutoChoice> auto_choice;
  if (req.quality == "auto") {
    StepChoice c = auto_step(in, pf, user, d);
    req.profile = c.step.cap(req.profile);
    auto_choice = playback::AutoChoice{
        .step = std::string(c.step.id), .reason = c.reason, .generation = req.switch_generation};
  }

  bool preserve_previous = false;
  if (req.switch_generation != 0 && user != nullptr) {
    // Asks for the step the tracker names for the play, to compare with the chosen one. A smaller
    // index is a better quality: chosen 1 against current 3 is a step up, and the previous session
    // is then kept. If either step is unknown, it is not.
    const auto hint = d.tracker.auto_hint(req.play_id, uid, file.id, "", 0, "");
    auto chosen = auto_choice ? step_index(auto_choice->step) : std::nullopt;
    auto current = step_index(hint.step);
    preserve_previous = chosen && current && *chosen < *current;
  }

  // The request before the track decision replaces it with its own version. The automatic subtitle
  // check at the end needs to see what the client itself asked for.
  const playback::Request asked = req;
  const std::vector<playback::SubtitleTrack> downloaded = downloaded_subtitles(ctx, file.id, d);
  TrackedDecision tracked = decide_tracks(info, ext, sidecars, downloaded, req, caps, prefs);
  // A remote automatic play may step down to a converted one to fit the
  // upload limit, which needs what the detection finds.
  const bool may_step_down = in.remote && auto_choice.has_value();
  if (!detected && (may_step_down || !copies_every_stream(tracked.decision, req))) {
    // Asked with a background context: a client that leaves must not cut
    // the detection short for everyone waiting on it.
    caps = d.manager.capabilities_context(Context::background());
    // The first decision rested on provisional capabilities, so the tracks are decided again from
    // the start rather than patched.
    tracked = decide_tracks(info, ext, sidecars, downloaded, req, caps, prefs);
    playback::mark_start(ctx, "encoders");
  }
  playback::Decision decision = std::move(tracked.decision);
  req = std::move(tracked.request);
  decision.auto_choice = auto_choice;
  decision.play_id = req.play_id;
  leave_out_unconvertible(file.id, sidecars, decision, d);

  // 11. An id the tracker no longer knows is not reused: the play is begun
  // anew, replacing it.
  std::string replaced;
  if (user != nullptr && d.tracker.tracks() && !req.play_id.empty()) {
    Status known = d.tracker.known(req.play_id, uid, file.id);
    if (!known) {
      // Only an unknown play is begun anew; any other tracker error ends the start. The old id is
      // kept in replaced, so that its session can be stopped and the new record can point back to
      // it.
      if (!known.error().is(activity::kNoSuchPlay)) return fail(known.error());
      replaced = req.play_id;
      decision.play_id.clear();
    }
  }
  // The id must be fixed here: the booking, the session spec, the direct URL and the tracker's
  // record all take it from the decision.
  if (decision.play_id.empty()) decision.play_id = TRY(playback::new_id());
  playback::mark_start(ctx, "decision");

  // From here on, every return before keep() at the end gives the booking back.
  BookingGuard booking;
  // Only a tracked remote play of a signed-in person is booked, because the tracker ending the
  // play is what releases a kept booking.
  if (d.upload != nullptr && d.tracker.tracks() && user != nullptr && in.remote) {
    TRY(book_upload(pf, prefs, sidecars, downloaded, caps, viewer_capped, decision, req, booking,
                    d));
  }
  playback::mark_start(ctx, "upload");

  int64_t resume = 0;
  if (user != nullptr) {
    const watchstate::FileItems items = TRY(watchstate::items_for_file(ctx, *d.queries, file));
    if (d.watch != nullptr && !items.item_type.empty() && !items.item_ids.empty())
      TRY(d.watch->claim(ctx, uid, items.item_type, items.item_ids));
    resume = resume_point(ctx, uid, items, d);
    with_subtitle_timings(ctx, uid, file, sidecars, decision, d);
  }
  playback::mark_start(ctx, "watch");

  // Image subtitles cannot be served as text and get no URL. ASS keeps its own format and
  // everything else is offered as WebVTT, for example /api/files/12/subtitles/s3.vtt.
  for (auto& t : decision.subtitles) {
    if (t.format == "image") continue;
    t.url = fmt::format("/api/files/{}/subtitles/{}.{}", file.id, t.id,
                        t.format == "ass" ? "ass" : "vtt");
  }

  // Stays null for direct play; the code after this branch tests it before use.
  std::shared_ptr<playback::Session> session;
  if (decision.protocol == "hls") {
    if (!d.manager.available()) return fail(kNoTranscoder);
    playback::Spec spec =
        session_spec(uid, req.profile.max_bitrate, sidecars, file, info.container, decision);
    // Nothing lies at or past the end: no session whose playlist can never
    // be made, and the play it would replace goes on.
    if (info.duration_ms > 0 && spec.start_ms >= info.duration_ms) return fail(kStartPastEnd);
    with_burn_in_timing(ctx, file, sidecars, caps, decision, spec, d);
    spec.preserve_previous = preserve_previous;
    if (!replaced.empty()) d.manager.stop_play(replaced, uid);

    decision.playlist = "event";
    // An adaptive ladder is only ever a VOD play: with ladders switched on, a
    // player asking for automatic adaptive quality without naming a
    // playlist gets a whole-file one.
    const bool wants_vod = req.playlist == "vod" || (req.playlist.empty() && d.adaptive_hls &&
                                                     req.adaptive && req.quality == "auto");
    if (wants_vod) {
      const auto subtitles = vod_subtitle_source(pf, sidecars, d);
      auto vod = vod_options(ctx, VodInputs{.info = info,
                                            .file = file,
                                            .decision = decision,
                                            .request = req,
                                            .keyframes = d.keyframes,
                                            .subtitles = subtitles ? &*subtitles : nullptr,
                                            .log = d.log});
      // A play without a whole-file playlist silently stays an event play.
      if (vod) {
        vod->iframes = iframe_stream(ctx, pf, d);
        spec.vod = std::make_shared<const playback::VodOptions>(std::move(*vod));
        decision.playlist = "vod";
        // A start of 0 gives way to the resume point here. It only tells the session where to
        // begin: the playlist covers the whole file, so the decision reports a start of 0 for it.
        if (spec.start_ms == 0) spec.start_ms = resume > kResumeAboveMs ? resume : 0;
      }
    }
    if (decision.playlist == "event") {
      // The test is for a start being present, not for its value, so a client that asks an event
      // play for 0 gets the beginning and not the resume point.
      if (!req.start_ms) spec.start_ms = resume > kResumeAboveMs ? resume : 0;
      // Copied runs begin on keyframes; converted runs are cut on their
      // times, each a picture's, from the keyframe at or before the start.
      const bool cut_on_keyframes = spec.video.copy || !spec.sound_only;
      if (d.prober.available() && cut_on_keyframes) {
        spec.keyframes = playback::new_keyframe_finder(
            d.prober, file.path, info.extended ? std::optional(info.start_us) : std::nullopt,
            d.keyframes.near());
      }
      if (auto master = event_master(info, req, decision, spec))
        spec.event_master = std::make_shared<const playback::OneVariant>(std::move(*master));
    }
    playback::mark_start(ctx, "vod_options");

    // Without a ladder the single session described by spec is started instead. With one, the
    // first session stands for the play and the whole family goes into the decision.
    if (auto ladder = start_adaptive_vod(ctx, info, decision.bitrate, req, spec, d)) {
      session = std::move(ladder->first);
      decision.adaptive = std::move(ladder->family);
      // The family is H.264 and AAC at its top rung's size.
      const playback::AdaptiveRendition& top = decision.adaptive->renditions.back();
      decision.video = {.codec = "h264",
                        .copy = false,
                        .width = top.width,
                        .height = top.height,
                        .encoder = "libx264"};
      playback::AudioPlan audio = spec.audio;
      audio.codec = "aac";
      audio.copy = false;
      audio.bitrate = 0;
      // Mono if either the plan or the client is limited to one channel, otherwise stereo: a
      // six-channel plan comes out as 2.
      audio.channels = spec.audio.channels == 1 || req.profile.max_audio_channels == 1 ? 1 : 2;
      decision.audio = std::move(audio);
    } else {
      auto started = d.manager.start(ctx, spec);
      // A start the request's end cut short (its client left, the server
      // stops) is answered as a request that ended, not as a failed start.
      if (!started && ctx.done()) return fail(std::move(started).error());
      if (!started) return fail(session_not_started(std::move(started).error()));
      session = std::move(*started);
    }
    decision.session_id = session->id;
    // The session may have had to encode differently from the plan, so the decision takes the
    // session's video and tells the player why.
    if (const std::string fallback = session->fallback(); !fallback.empty()) {
      decision.video = session->video;
      decision.reasons.push_back(fallback);
    }
    const bool master = session->is_vod() || !session->event_master().empty();
    decision.url =
        fmt::format("/api/playback/{}/{}", session->id, master ? "master.m3u8" : "index.m3u8");
    // An event play reports the session's own start, which can differ from the one asked for. The
    // subtitle shift and the tracker's position below rely on this value.
    decision.start_ms = session->is_vod() ? 0 : session->start_ms.load();
    decision.mime_type = "application/vnd.apple.mpegurl";
  } else if (decision.protocol == "file") {
    decision.url = fmt::format("/api/files/{}/stream", file.id);
    if (d.tracker.tracks()) decision.url += "?play=" + decision.play_id;
    // From HLS to direct play: the play's sessions end.
    if (!in.body.play_id.empty() && !preserve_previous) d.manager.stop_play(in.body.play_id, uid);
  }
  // If anything below fails, the new session goes with the answer.
  auto stop_session = [&] {
    if (session) d.manager.stop(session->id);
  };

  // Event playlists count time from the session's start.
  if (decision.protocol == "hls" && decision.playlist == "event" && decision.start_ms > 0) {
    // A session that starts at 60000 ms gets "?shift=60000" on each subtitle URL, which lines the
    // cues up with the playlist. Subtitles without a URL are passed over.
    for (auto& t : decision.subtitles)
      if (!t.url.empty()) t.url += fmt::format("?shift={}", decision.start_ms);
  }

  prepare_subtitles(pf, decision, sidecars, d);
  add_markers(ctx, pf, in.viewer, decision, d);
  decision.resume_ms = resume;
  decision.trickplay = file_trickplay(ctx, file, d);
  playback::mark_start(ctx, "extras");

  if (d.tracker.tracks() && user != nullptr) {
    activity::Stream stream = stream_info(info, ext, decision, req);
    stream.encoder = session ? session->encoder : "";
    if (decision.adaptive) {
      // Decides once more without the quality step, to learn whether the video could be sent as it
      // is. If it would be converted even then, no original rate is recorded.
      playback::Request plain = req;
      plain.profile = viewer_capped.profile;
      TrackedDecision again = decide_tracks(info, ext, sidecars, downloaded, plain, caps, prefs);
      if (again.decision.protocol != "file" && !again.decision.video.copy) stream.original_bps = 0;
    }
    // A play with no id, or with one the tracker did not know, is recorded as new; a known one is
    // continued under its id.
    if (in.body.play_id.empty() || !replaced.empty()) {
      std::optional<activity::ClientInfo> client;
      if (req.client) {
        client = activity::ClientInfo{.device_id = req.client->device_id,
                                      .name = req.client->name,
                                      .product = req.client->product,
                                      .platform = req.client->platform,
                                      .version = req.client->version};
      }
      activity::PlayStart start = activity::play_start(ctx, *d.queries, d.log, uid, user->name,
                                                       client, in.user_agent, file);
      start.id = decision.play_id;
      // Empty for a play that replaces nothing.
      start.previous_id = replaced;
      start.stream = std::move(stream);
      start.duration_ms = info.duration_ms;
      start.watched_at_ms = decision.watched_at_ms;
      start.position_ms = decision.start_ms;
      auto begun = d.tracker.begin(ctx, std::move(start));
      if (!begun) {
        // Failing to record a play does not normally stop it: the booking is given back and the
        // start goes on. Only a remote play under an enforced limit is refused, with its new
        // session stopped first.
        d.log.error("could not record play", {{"file", file.id}, {"err", begun.error()}});
        booking.release();
        if (d.upload != nullptr && in.remote && d.upload->snapshot().enforcing) {
          stop_session();
          return fail(kNoAccounting);
        }
      }
    } else {
      Status cont = d.tracker.continue_with_switch(ctx, decision.play_id, uid, file.id,
                                                   info.duration_ms, decision.watched_at_ms,
                                                   std::move(stream), req.switch_generation);
      if (!cont) {
        stop_session();
        // The tracker's own stale error is turned into this module's refusal, the same one the
        // early check gives.
        if (cont.error().is(activity::kStaleSwitch)) return fail(kStaleSwitch);
        return fail(cont.error());
      }
    }
  }

  if (user != nullptr) {
    const auto starting = playback::starting_subtitles(audio_language_of(decision),
                                                       prefs.audio_languages, prefs.subtitles);
    // The mode and id are read from the client's request, but the last condition from the
    // decision: a play that already found a subtitle needs no download. The call below is made
    // either way, with wanted false where a condition fails.
    const bool wanted = asked.subtitle_mode == "auto" && asked.subtitle_id.empty() &&
                        starting.mode == "on" && prefs.subtitles.automatic_download &&
                        decision.subtitle_id.empty();
    remember_automatic_subtitle(ctx,
                                {.file_id = file.id,
                                 .play_id = decision.play_id,
                                 .wanted = wanted,
                                 .user_id = uid,
                                 .asked = asked},
                                d);
  }
  playback::mark_start(ctx, "activity");
  // Kept only here, with no failing step left before the return.
  booking.keep();
  return decision;
}

}  // namespace

// The rate to reserve: the decision's, else the probed one, else 8 Mbit/s, with headroom added. At
// 8000000 a copied video books 11200000 (two fifths more) and a converted one 10000000 (a quarter
// more). The cap comes before the multiplication, which keeps it far from overflowing.
int64_t upload_booking(const playback::Decision& decision, int64_t probed_bps) {
  int64_t rate = decision.bitrate;
  if (rate < 1) rate = probed_bps;
  if (rate < 1) rate = kDefaultRateBps;
  rate = std::min(rate, kMaxRateBps);
  return rate + (decision.video.copy ? rate * 2 / 5 : rate / 4);
}

// Carries a decision over into what a session needs, without starting anything. The sidecars must
// be the list the decision was made from, in the same order, because an external subtitle's id is
// an index into it.
playback::Spec session_spec(int64_t user_id, int64_t max_bitrate,
                            std::span<const playback::Sidecar> sidecars, const db::MediaFile& file,
                            std::string_view container, const playback::Decision& decision) {
  playback::Spec spec;
  spec.file_id = file.id;
  spec.play_id = decision.play_id;
  spec.user_id = user_id;
  spec.path = file.path;
  spec.container = std::string(container);
  spec.mode = decision.mode;
  spec.start_ms = decision.start_ms;
  spec.video = decision.video;
  spec.audio = decision.audio;
  spec.max_bitrate = max_bitrate;
  spec.caps = decision.caps;
  // -1 means no stream of the file is burned in; it stays so when the subtitle comes from a
  // sidecar.
  spec.burn_in = -1;
  if (decision.burn_in) {
    const playback::SubtitleTrack& burned = *decision.burn_in;
    const std::string_view id = burned.id;
    // Reads the digits after the id's first letter: "s3" gives 3 and "x0" gives 0. An id with no
    // digits, or with anything else among them, gives nothing, and no burn-in is set.
    auto number = [&]() -> std::optional<int64_t> {
      if (id.size() < 2) return std::nullopt;
      int64_t n = 0;
      for (char c : id.substr(1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
      }
      return n;
    }();
    if (number && id.front() == 's') {
      spec.burn_in = *number;
      spec.burn_in_image = burned.format == "image";
      // Two numbers are needed: the one in the id, and the place among the file's own subtitles,
      // which skips external ones. With s2, x0 and s3 listed, burning s3 sets burn_in to 3 and
      // burn_in_sub to 1.
      int64_t before = 0;
      for (const auto& t : decision.subtitles) {
        if (t.id == burned.id) break;
        if (!t.external) ++before;
      }
      spec.burn_in_sub = before;
    } else if (number && id.front() == 'x' && *number < static_cast<int64_t>(sidecars.size())) {
      spec.burn_in_file = sidecars[*number].path;
    }
  }
  return spec;
}

// Runs the start under a context that carries the timing, which is how the mark_start calls inside
// reach it. Failed starts are logged and handed to the manager as well, with an empty mode and
// session, and the result is returned unchanged.
Result<playback::Decision> timed_file_playback(const Context& ctx, const StartRequest& in,
                                               const Services& d) {
  auto timing = std::make_shared<playback::StartTiming>(d.clock);
  const Context timed = playback::with_start_timing(ctx, timing);
  Result<playback::Decision> out = start_file_playback(timed, in, d);
  const playback::StartRecord rec = playback::log_start(
      timing.get(), &d.log, d.clock,
      {.threshold = kSlowStart,
       .kind = "file",
       .mode = out ? std::string(playback::mode_text(out->mode)) : "",
       .failed = !out,
       .attrs = {{"file", in.file_id}, {"session", out ? out->session_id : std::string()}}});
  d.manager.add_start(rec);
  return out;
}

}  // namespace vc::playstart

// Watching a recording from its first byte while it is still being
// captured, and keeping the viewer's place until it becomes a library
// title. A growing recording always plays through an HLS event session
// that reads the transport stream as it grows; a finished library file
// plays as any other file.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "access/file_checks.h"
#include "api/frame/auth_guards.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/recording_answers.h"
#include "api/frame/viewer_link.h"
#include "api/playback/playback_routes.h"
#include "api/playback/recording_playback_records.h"
#include "api/playback/recording_playback_routes.h"
#include "db/queries.h"
#include "dvr/service.h"
#include "growing/growing.h"
#include "livetv/service.h"
#include "memo/memo.h"
#include "playback/decision/auto_quality.h"
#include "playback/decision/decide.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playstart/refusals.h"
#include "playstart/start.h"
#include "playstart/tracks.h"
#include "playstart/vod_options.h"
#include "preferences/preferences.h"

namespace vc::api {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnavailable = "Live TV recording is unavailable";
constexpr std::string_view kJustStarting = "The recording is just starting; try again in a moment";
constexpr std::string_view kNotReady = "The broadcast is not ready to play yet";
constexpr std::string_view kFinishing = "The recording is finishing; try again in a moment";
// A viewer never starts closer than this to the recorded edge.
constexpr int64_t kEdgeMs = 8000;
constexpr int64_t kTsPacket = 188;

constexpr Duration kRetryAfter = 2s;

Error recording_not_ready(std::string_view detail) {
  return problem(409, std::string(detail)).with_retry_after(kRetryAfter);
}

// Signed in, the recorder and live TV present, and live TV open to them.
Result<auth::User> guard(const Context& ctx, const PlaybackDeps& d) {
  auth::User user = TRY(current_user(ctx));
  if (!d.recorder.usable() || !d.tuners.available() || !d.start.queries)
    return fail(problem(503, std::string(kUnavailable)));
  auto allowed = d.tuners.allows(ctx, live_admin(ctx, *d.start.queries, user), viewer_param(ctx));
  if (!allowed || !*allowed) return fail(problem(403, "Live TV is unavailable to this account"));
  return user;
}

// The recording as the person may see it; hidden ones are not found.
Result<dvr::Recording> seen_recording(const Context& ctx, const PlaybackDeps& d,
                                      const auth::User& user, std::string_view id) {
  auto r = d.recorder.get(ctx, id, recording_actor(ctx, user));
  if (!r) return fail(recording_error(r.error()));
  if (!recording_seen(ctx, *d.start.queries, RecordingRef{.media_file_id = r->media_file_id}, ""))
    return fail(recording_error(Error(dvr::kRecordingNotFound)));
  return r;
}

// Where a reader starts for a wanted position: never in the last 8 s of
// what was captured.
int64_t clamp_start(int64_t wanted, int64_t recorded) {
  return std::max<int64_t>(0, std::min(std::max<int64_t>(wanted, 0), recorded - kEdgeMs));
}

Result<int64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, "examine the recording"));
  return static_cast<int64_t>(st.st_size);
}

// Opens the recording anew at each call: a reader opened after the
// capture was published reads the published file.
playback::GrowingOpener growing_opener(dvr::Household& recorder, std::string id, Clock* clock) {
  return [&recorder, id = std::move(id), clock](const Context& ctx,
                                                int64_t wanted) -> Result<playback::GrowingInput> {
    const dvr::RecordingSource src = TRY(recorder.source(ctx, id));
    const int64_t size = TRY(file_size(src.path));
    const int64_t recorded = dvr::recorded_ms(src.recording, clock->now());
    const int64_t start = clamp_start(wanted, recorded);
    const int64_t offset = recording_offset(size, start, recorded);
    auto reader = TRY(growing::open(ctx, src.path, offset, src.finished));
    return playback::GrowingInput{.reader = std::move(reader), .start_ms = start};
  };
}

}  // namespace

Result<RecordingPlay> prepare_recording_play(const Context& ctx, const PlaybackDeps& d,
                                             RecordingProbes& probes, const auth::User& user,
                                             const dvr::RecordingSource& src,
                                             playback::Request req) {
  if (!d.start.manager || !d.start.prober) return fail(problem(503, "transcoder not available"));
  auto size = file_size(src.path);
  if (!size || *size < kTsPacket) return fail(recording_not_ready(kJustStarting));

  const std::string& id = src.recording.id;
  std::shared_ptr<const probe::MediaInfo> info;
  if (auto hit = probes.results.get(id)) {
    info = *hit;
  } else {
    auto got = memo::Do<std::shared_ptr<const probe::MediaInfo>>(
        probes.flight, ctx, memo::flight_key(probes.results, id),
        [cache = &probes.results, prober = d.start.prober, id,
         path = src.path](const Context& c) -> Result<std::shared_ptr<const probe::MediaInfo>> {
          auto probed = std::make_shared<const probe::MediaInfo>(TRY(prober->probe(c, path)));
          // Only a probe that saw the picture is kept: an early one may not.
          if (!probed->video.empty()) cache->set(id, probed);
          return probed;
        });
    if (!got) return fail(recording_not_ready(kNotReady));
    info = std::move(*got);
  }

  Clock& clock = d.start.clock;
  const dvr::Recording& rec = src.recording;
  const Time begin = rec.started_at.value_or(rec.start);
  const Time end = rec.ended_at ? *rec.ended_at : rec.end.add(std::chrono::minutes(rec.pad_after));
  const int64_t recorded = dvr::recorded_ms(rec, clock.now());

  req.playlist = "event";
  req.start_ms = clamp_start(req.start_ms.value_or(0), recorded);
  // Never the transport stream itself: always through a session.
  req.profile.containers.clear();
  const access::Viewer viewer = viewer_param(ctx);
  if (!info->video.empty())
    req.profile = access::cap_to_viewer(viewer, info->video.front().height, req.profile);
  if (req.quality == "auto") {
    auto step = playback::find_step("1080");
    req.profile = (step ? *step : playback::kQualitySteps.front()).cap(req.profile);
  }
  std::string audio_reason;
  if (d.start.preferences) {
    const preferences::Preferences prefs = TRY(d.start.preferences->load(ctx, user.id));
    auto effect = [](const std::string& v) {
      return v == "medium" || v == "high" ? v : std::string();
    };
    req.effects.dialogue = effect(prefs.audio.dialogue_boost);
    req.effects.loudness = effect(prefs.audio.reduce_loud_sounds);
    if (!req.audio_index) {
      auto [reason, chosen] =
          playstart::with_preferred_audio(*info, prefs.audio.languages, std::move(req));
      audio_reason = std::move(reason);
      req = std::move(chosen);
    }
  }

  // Asked apart from the request: a client that leaves must not cut the
  // detection short for everyone else.
  const hwdevice::Capabilities caps = d.start.manager->capabilities_context(Context::background());
  playback::Decision decision = playback::decide(*info, ".ts", {}, req, caps);
  if (!audio_reason.empty()) decision.reasons.push_back(audio_reason);
  decision.protocol = "hls";
  decision.playlist = "event";
  decision.mime_type = "application/vnd.apple.mpegurl";
  decision.play_id = req.play_id.empty() ? TRY(playback::new_id()) : req.play_id;
  decision.start_ms = *req.start_ms;
  decision.duration_ms = recorded;
  decision.resume_ms = TRY(d.recorder.progress(ctx, user.id, id)).position_ms;
  if (rec.state == dvr::kRecording)
    decision.growing = playback::Growing{.started_at = begin, .ends_at = end};

  db::MediaFile file;
  file.path = src.path;
  playback::Spec spec =
      playstart::session_spec(user.id, req.profile.max_bitrate, {}, file, decision);
  spec.growing = growing_opener(d.recorder, id, &clock);
  if (auto master = playstart::event_master(*info, req, decision, spec))
    spec.event_master = std::make_shared<const playback::OneVariant>(std::move(*master));
  return RecordingPlay{.decision = std::move(decision), .spec = std::move(spec)};
}

namespace {

Result<playback::Decision> growing_playback(const Context& ctx, const PlaybackDeps& d,
                                            RecordingProbes& probes, const auth::User& user,
                                            const dvr::RecordingSource& src,
                                            playback::Request req) {
  RecordingPlay play = TRY(prepare_recording_play(ctx, d, probes, user, src, std::move(req)));
  playback::Decision& decision = play.decision;
  auto started = d.start.manager->start(ctx, std::move(play.spec));
  if (!started) return fail(recording_start_error(started.error()));
  const std::shared_ptr<playback::Session>& session = *started;
  decision.session_id = session->id;
  // Copied video begins where the recording's first picture after the start
  // is: the session knows where that is.
  decision.start_ms = session->start_ms;
  decision.url = fmt::format("{}/playback/{}/{}", "/api", session->id,
                             session->event_master().empty() ? "index.m3u8" : "master.m3u8");
  if (const std::string fallback = session->fallback(); !fallback.empty()) {
    decision.video = session->video;
    decision.reasons.push_back(fallback);
  }
  decision.subtitles.clear();
  return decision;
}

}  // namespace

// A session start that met the capture's file moving on is the
// recording finishing; anything else is an ordinary start failure.
Error recording_start_error(const Error& err) {
  const std::string text = err.message();
  if (err.is(dvr::kRecordingUnavailable) || err.sys_errno() == ENOENT ||
      text.find(dvr::kRecordingUnavailable.message) != std::string::npos ||
      text.find("does not exist") != std::string::npos)
    return recording_not_ready(kFinishing);
  return start_error(err);
}

int64_t recording_offset(int64_t size, int64_t start_ms, int64_t recorded_ms) {
  if (size <= 0 || recorded_ms <= 0) return 0;
  return growing::seek_offset(size, recorded_ms, start_ms);
}

void register_recording_playback(Api& api, Router&, const PlaybackDeps& d) {
  auto probes = std::make_shared<RecordingProbes>();
  api.op<RecordingPlaybackInput, playback::Decision>(
      {.method = "POST",
       .path = "/api/live-tv/recordings/{id}/playback",
       .id = "startLiveTVRecordingPlayback",
       .summary = "Watch a recording from the start, including while it grows",
       .tags = {"live-tv"},
       .errors = {403, 404, 409, 422, 503}},
      [d, probes](Call& call, const RecordingPlaybackInput& in) -> Result<playback::Decision> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(guard(ctx, d));
        TRY(seen_recording(ctx, d, user, in.id));
        TRY(check_playback_request(in.body));
        auto src = d.recorder.source(ctx, in.id);
        if (!src) return fail(recording_error(src.error()));
        if (!recording_seen(ctx, *d.start.queries,
                            RecordingRef{.media_file_id = src->recording.media_file_id}, src->path))
          return fail(recording_error(Error(dvr::kRecordingNotFound)));
        Result<playback::Decision> decision =
            src->recording.media_file_id && src->recording.state != dvr::kRecording
                ? file_playback(call, d, *src->recording.media_file_id, in.body)
                : growing_playback(ctx, d, *probes, user, *src, in.body);
        if (!decision) {
          // The frame writes the header only for busy answers.
          if (auto wait = decision.error().retry_after(); wait && *wait == kRetryAfter)
            call.response_headers().set("Retry-After", "2");
          return decision;
        }
        add_media_token(ctx, d, *decision);
        return decision;
      });
  api.op<RecordingProgressInput, Progress>(
      {.method = "PUT",
       .path = "/api/live-tv/recordings/{id}/progress",
       .id = "reportLiveTVRecordingProgress",
       .summary = "Keep a viewer’s recording position as it grows and joins the library",
       .tags = {"live-tv"},
       .errors = {403, 404, 422, 503}},
      [d](Call& call, const RecordingProgressInput& in) -> Result<Progress> {
        const Context& ctx = call.ctx();
        const auth::User user = TRY(guard(ctx, d));
        TRY(seen_recording(ctx, d, user, in.id));
        const ProgressInputBody& b = in.body;
        if (auto st = d.recorder.report_progress(ctx, user.id, in.id, b.position_ms, b.duration_ms);
            !st)
          return fail(recording_error(st.error()));
        const dvr::ViewerProgress place = TRY(d.recorder.progress(ctx, user.id, in.id));
        if (d.start.manager && b.play_id) {
          const std::string state = b.state.value_or("playing");
          if (state == "stopped" || state == "closed")
            d.start.manager->stop_play(*b.play_id, user.id);
          else
            d.start.manager->note_viewer(*b.play_id, user.id, b.position_ms);
        }
        return Progress{.position_ms = place.position_ms,
                        .duration_ms = place.duration_ms,
                        .completed = false,
                        .updated_at = d.start.clock.now()};
      });
}

}  // namespace vc::api

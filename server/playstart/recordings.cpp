#include "playstart/recordings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "access/file_checks.h"
#include "db/media_file_queries.h"
#include "playback/decision/auto_quality.h"
#include "playback/decision/decide.h"
#include "playback/keyframes/keyframes_near.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/session.h"
#include "playstart/refusals.h"
#include "playstart/start.h"
#include "playstart/tracks.h"
#include "playstart/vod_options.h"
#include "preferences/preferences.h"
#include "probe/probe.h"

namespace vc::playstart {

namespace {

// A viewer never starts closer than this to the recorded edge.
constexpr int64_t kEdgeMs = 8000;
constexpr int64_t kTsPacket = 188;

// Whether the capture holds at least one transport packet.
bool readable_yet(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size >= kTsPacket;
}

// The capture's probe, one at a time per recording; kept only once it saw
// the picture (an early one may not).
Result<std::shared_ptr<const probe::MediaInfo>> recording_probe(const Context& ctx,
                                                                probe::Probes& prober,
                                                                RecordingProbes& probes,
                                                                const RecordingFacts& facts) {
  if (auto hit = probes.results.get(facts.id)) return *hit;
  auto got = memo::Do<std::shared_ptr<const probe::MediaInfo>>(
      probes.flight, ctx, memo::flight_key(probes.results, facts.id),
      [cache = &probes.results, prober = &prober, id = facts.id,
       path = facts.path](const Context& c) -> Result<std::shared_ptr<const probe::MediaInfo>> {
        auto probed = std::make_shared<const probe::MediaInfo>(TRY(prober->probe(c, path)));
        if (!probed->video.empty()) cache->set(id, probed);
        return probed;
      });
  if (!got) return fail(kRecordingNotReady);
  return std::move(*got);
}

// The person's audio effects and language: the effects always, the
// language only where the request named no track. The reason a language
// was chosen, or "".
Result<std::string> apply_audio_preferences(const Context& ctx, const Services& d, int64_t user_id,
                                            const probe::MediaInfo& info, playback::Request& req) {
  if (!d.preferences) return std::string();
  const preferences::Preferences prefs = TRY(d.preferences->load(ctx, user_id));
  auto effect = [](const std::string& v) {
    return v == "medium" || v == "high" ? v : std::string();
  };
  req.effects.dialogue = effect(prefs.audio.dialogue_boost);
  req.effects.loudness = effect(prefs.audio.reduce_loud_sounds);
  if (req.audio_index) return std::string();
  auto [reason, chosen] = with_preferred_audio(info, prefs.audio.languages, std::move(req));
  req = std::move(chosen);
  return reason;
}

}  // namespace

int64_t recording_start_ms(int64_t wanted, int64_t recorded_ms) {
  return std::max<int64_t>(0, std::min(std::max<int64_t>(wanted, 0), recorded_ms - kEdgeMs));
}

Result<RecordingPlay> prepare_recording_play(const Context& ctx, const Services& d,
                                             RecordingProbes& probes, const access::Viewer& viewer,
                                             int64_t user_id, const RecordingFacts& facts,
                                             playback::Request req) {
  if (!d.manager.available() || !d.prober.available()) return fail(kNoTranscoder);
  if (!readable_yet(facts.path)) return fail(kRecordingStarting);
  const std::shared_ptr<const probe::MediaInfo> info =
      TRY(recording_probe(ctx, d.prober, probes, facts));

  req.playlist = "event";
  req.start_ms = recording_start_ms(req.start_ms.value_or(0), facts.recorded_ms);
  // Never the transport stream itself: always through a session.
  req.profile.containers.clear();
  if (!info->video.empty())
    req.profile = access::cap_to_viewer(viewer, info->video.front().height, req.profile);
  if (req.quality == "auto") {
    auto step = playback::find_step("1080");
    req.profile = (step ? *step : playback::kQualitySteps.front()).cap(req.profile);
  }
  const std::string audio_reason = TRY(apply_audio_preferences(ctx, d, user_id, *info, req));

  // Asked apart from the request: a client that leaves must not cut the
  // detection short for everyone else.
  const hwdevice::Capabilities caps = d.manager.capabilities_context(Context::background());
  playback::Decision decision = playback::decide(*info, ".ts", {}, req, caps);
  if (!audio_reason.empty()) decision.reasons.push_back(audio_reason);
  decision.protocol = "hls";
  decision.playlist = "event";
  decision.mime_type = "application/vnd.apple.mpegurl";
  decision.play_id = req.play_id.empty() ? TRY(playback::new_id()) : req.play_id;
  decision.start_ms = *req.start_ms;
  decision.duration_ms = facts.recorded_ms;
  decision.resume_ms = facts.resume_ms ? TRY(facts.resume_ms(ctx)) : 0;
  decision.growing = facts.growing;

  db::MediaFile file;
  file.path = facts.path;
  playback::Spec spec =
      session_spec(user_id, req.profile.max_bitrate, {}, file, info->container, decision);
  // A capture still running is read as it grows. A finished recording is
  // played as its file is, its runs cut on its keyframes: read as a growing
  // input its start is a guess from the recording's rate (the keyframe
  // after it, not at or before the time asked) and its last run ends short.
  if (facts.growing) {
    spec.growing = facts.opener;
  } else if (spec.video.copy || !spec.sound_only) {
    spec.keyframes = playback::new_keyframe_finder(
        d.prober, facts.path, info->extended ? std::optional(info->start_us) : std::nullopt,
        d.keyframes.near());
  }
  if (auto master = event_master(*info, req, decision, spec))
    spec.event_master = std::make_shared<const playback::OneVariant>(std::move(*master));
  return RecordingPlay{.decision = std::move(decision), .spec = std::move(spec)};
}

Result<playback::Decision> start_recording_play(const Context& ctx, const Services& d,
                                                RecordingProbes& probes,
                                                const access::Viewer& viewer, int64_t user_id,
                                                const RecordingFacts& facts,
                                                playback::Request req) {
  RecordingPlay play =
      TRY(prepare_recording_play(ctx, d, probes, viewer, user_id, facts, std::move(req)));
  playback::Decision& decision = play.decision;
  auto started = d.manager.start(ctx, std::move(play.spec));
  if (!started) return fail(session_not_started(std::move(started.error())));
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

}  // namespace vc::playstart

/*
 * Decides how a file is downloaded and estimates its size. offline_decide makes one decision from
 * the media, the viewer's limits and the server's capabilities; offline_decide_preferred runs it
 * once, or twice when a preferred audio track changes the request.
 */
#include "playstart/downloads.h"

#include "access/file_checks.h"
#include "base/path.h"
#include "playback/decision/auto_quality.h"
#include "playback/decision/decide.h"
#include "playback/sessions/manager.h"
#include "playstart/extras.h"
#include "playstart/tracks.h"
#include "probe/probe.h"

namespace vc::playstart {

playback::Profile step_profile(std::string_view quality, playback::Profile profile) {
  // No quality, "original" and an unknown step all leave the profile as it came.
  if (quality.empty() || quality == "original") return profile;
  auto step = playback::find_step(quality);
  if (!step) return profile;
  return step->cap(std::move(profile));
}

OfflineDecision offline_decide(const Context& ctx, const probe::MediaInfo& info, const Services& d,
                               const access::Viewer& viewer, const db::MediaFile& file,
                               playback::Request request) {
  OfflineDecision out;
  out.sidecars = playback::sidecars_for(*d.sidecars, file.path);
  // Asked with a context of its own: a client that leaves must not cut the
  // detection short for everyone waiting on it.
  const hwdevice::Capabilities caps = d.manager.capabilities_context(Context::background());
  // Both fields have to be set before decide reads the request; a file of unknown height is passed
  // on as 0.
  request.download = true;
  request.profile = access::cap_to_viewer(viewer, file.height.value_or(0), request.profile);
  out.decision = playback::decide(info, path::ext(file.path), out.sidecars, request, caps);
  // Added after decide has run, so downloaded subtitles are listed but had no part in its choice.
  for (playback::SubtitleTrack& t : downloaded_subtitles(ctx, file.id, d))
    out.decision.subtitles.push_back(std::move(t));
  return out;
}

std::pair<playback::Decision, playback::Request> offline_decide_preferred(
    const Context& ctx, const probe::MediaInfo& info, std::span<const std::string> audio_languages,
    const Services& d, const access::Viewer& viewer, const db::MediaFile& file,
    playback::Request request) {
  // Gets a copy of the request, which is still needed below for the preferred track or for the
  // return.
  OfflineDecision first = offline_decide(ctx, info, d, viewer, file, request);
  // Only hls downloads carry a single audio track; a file download is the
  // file with all of its tracks.
  if (first.decision.protocol != "hls") return {std::move(first.decision), std::move(request)};
  auto [reason, preferred] = with_preferred_audio(info, audio_languages, request);
  if (reason.empty()) return {std::move(first.decision), std::move(request)};
  OfflineDecision second = offline_decide(ctx, info, d, viewer, file, preferred);
  second.decision.reasons.push_back(reason);
  // The request goes back with the decision that was made from it.
  return {std::move(second.decision), std::move(preferred)};
}

int64_t download_size(const playback::Decision& decision, int64_t duration_ms, int64_t file_size) {
  if (decision.protocol == "file" || decision.bitrate < 1 || duration_ms < 1) return file_size;
  // Bits per second times milliseconds, over 8 bits and 1000 ms, gives bytes: 4000000 * 60000 /
  // 8000 = 30000000.
  return decision.bitrate * duration_ms / 8000;
}

}  // namespace vc::playstart

/*
 * Settles the starting audio and subtitle tracks and makes the playback decision around them.
 * Audio comes first, because the automatic subtitle choice depends on the language of the audio
 * that will play. The first decision supplies the list of subtitle tracks to choose from; a second
 * is made only when the chosen track has to be burned in and the request didn't already name it.
 */
#include "playstart/tracks.h"

#include <algorithm>

#include <fmt/format.h>

#include "playback/decision/decide.h"

namespace vc::playstart {

std::pair<std::string, playback::Request> with_preferred_audio(
    const probe::MediaInfo& info, std::span<const std::string> audio_languages,
    playback::Request request) {
  // An audio stream named in the request wins over the person's languages.
  if (request.audio_index || audio_languages.empty()) return {"", std::move(request)};
  auto preferred = playback::preferred_audio(info.audio, audio_languages, request.profile);
  if (!preferred) return {"", std::move(request)};
  // The default is the stream flagged as such, else the first one; -1 remains only when there is
  // no audio.
  int64_t default_index = -1;
  if (!info.audio.empty()) {
    auto def = std::find_if(info.audio.begin(), info.audio.end(),
                            [](const probe::AudioStream& a) { return a.default_; });
    default_index = def != info.audio.end() ? def->index : info.audio.front().index;
  }
  if (*preferred == default_index) return {"", std::move(request)};
  request.audio_index = *preferred;
  std::string language = "und";
  for (const auto& a : info.audio) {
    if (a.index == *preferred && !a.language.empty()) language = a.language;
  }
  return {
      fmt::format("audio track {} ({}) from the person's audio languages", *preferred, language),
      std::move(request)};
}

TrackedDecision decide_tracks(const probe::MediaInfo& info, std::string_view ext,
                              std::span<const playback::Sidecar> sidecars,
                              std::span<const playback::SubtitleTrack> downloaded,
                              playback::Request request, const hwdevice::Capabilities& caps,
                              const TrackPreferences& prefs) {
  auto [audio_reason, req] = with_preferred_audio(info, prefs.audio_languages, std::move(request));
  // Both passes go through here, so a second decision gets the audio reason and the downloaded
  // tracks again; playback::decide is given neither.
  auto decide = [&](const playback::Request& r) {
    playback::Decision d = playback::decide(info, ext, sidecars, r, caps);
    if (!audio_reason.empty()) d.reasons.push_back(audio_reason);
    d.subtitles.insert(d.subtitles.end(), downloaded.begin(), downloaded.end());
    return d;
  };
  playback::Decision decision = decide(req);

  // Stays empty when no track is named and the mode isn't "auto", which means no subtitles.
  std::string choice;
  if (!req.subtitle_id.empty()) {
    choice = req.subtitle_id;
  } else if (req.subtitle_mode == "auto") {
    std::string audio_language;
    for (const auto& t : decision.audio_tracks) {
      if (t.index == decision.audio.index) {
        audio_language = t.language;
        break;
      }
    }
    choice = playback::preferred_subtitle(decision.subtitles, audio_language, prefs.audio_languages,
                                          prefs.subtitles);
  }
  auto found = std::find_if(decision.subtitles.begin(), decision.subtitles.end(),
                            [&](const playback::SubtitleTrack& t) { return t.id == choice; });
  if (choice.empty() || found == decision.subtitles.end()) {
    decision.subtitle_id.clear();
    return {std::move(decision), std::move(req)};
  }
  // A track that can only be burned in is decided again with it named.
  if (found->burn_in_only && choice != req.subtitle_id) {
    req.subtitle_id = choice;
    // This replaces the list that found points into, so found must not be read afterwards.
    decision = decide(req);
  }
  decision.subtitle_id = choice;
  return {std::move(decision), std::move(req)};
}

}  // namespace vc::playstart

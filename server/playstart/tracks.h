// The starting tracks of a play: when a request leaves the audio or the
// subtitle track open, the person's languages pick them, and the decision
// is made around that choice.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hwdevice/hwcaps.h"
#include "playback/decision/preferences.h"
#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playstart {

// The person's languages as a play start uses them; the defaults (no
// languages, subtitles "forced") without a signed-in person.
struct TrackPreferences {
  std::vector<std::string> audio_languages;
  playback::SubtitlePreferences subtitles{.mode = "forced"};
};

// The request with audioIndex set when the person's audio languages pick a
// stream other than the file's default one, and the reason for it (empty
// when nothing changed).
std::pair<std::string, playback::Request> with_preferred_audio(
    const probe::MediaInfo& info, std::span<const std::string> audio_languages,
    playback::Request request);

// The decision for the request with the starting tracks filled in, and the
// request as finally decided on (its audioIndex and subtitleId may differ
// from what the client sent). `downloaded` are the file's downloaded
// subtitle tracks, listed after its own and its sidecars.
struct TrackedDecision {
  playback::Decision decision;
  playback::Request request;
};
TrackedDecision decide_tracks(const probe::MediaInfo& info, std::string_view ext,
                              std::span<const playback::Sidecar> sidecars,
                              std::span<const playback::SubtitleTrack> downloaded,
                              playback::Request request, const hwdevice::Capabilities& caps,
                              const TrackPreferences& prefs);

}  // namespace vc::playstart

// The play decision: for one file and one client, whether the file plays
// unchanged, remuxed, with converted audio or transcoded; with which video
// and audio plans, which tracks, and why a cheaper way was not possible.
// Pure: no state, no lock, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "hwdevice/hwcaps.h"
#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playback {

// `ext` is the file's extension with its dot (".mkv"), empty when none;
// `sidecars` in the order sidecars_for lists them. The reason texts are read
// back by reason_kind, so their wording is an interface.
Decision decide(const probe::MediaInfo& info, std::string_view ext,
                std::span<const Sidecar> sidecars, const Request& request,
                const hwdevice::Capabilities& caps);

// The class of one reason text for the activity tracker: "" for notes that
// are no reason for a conversion, "video-format", "resolution", "bitrate",
// "audio-format", "audio-channels", "subtitles", "audio-track",
// "container", else "other".
std::string_view reason_kind(std::string_view reason);

// The encoded size of a source under the capabilities' height cap (1080
// when 0) and the client's limits; even, at least 2.
std::pair<int64_t, int64_t> transcode_size(int64_t width, int64_t height, int64_t max_height,
                                           const Profile& profile);

}  // namespace vc::playback

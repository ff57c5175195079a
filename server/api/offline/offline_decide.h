// The decision of an offline download: the device's profile lowered to the
// download quality and to the person's maximum quality, always a whole-file
// (VOD) download, and for hls the person's audio language chosen by a
// second decision. The plan, the creation and the media routes (which make
// a download's session again from its stored request) share it.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "db/media_file_queries.h"
#include "playback/decision/records.h"
#include "playback/decision/sidecar_files.h"
#include "playstart/services.h"

namespace vc::probe {
struct MediaInfo;
}

namespace vc::api {

// Best first.
inline constexpr std::string_view kDownloadQualities[] = {"original", "1080", "720", "480"};

// The profile lowered to the quality's step; "original", empty or unknown
// leave it as it is.
playback::Profile step_profile(std::string_view quality, playback::Profile profile);

struct OfflineDecision {
  playback::Decision decision;
  std::vector<playback::Sidecar> sidecars;
};
OfflineDecision offline_decide(const Context& ctx, const probe::MediaInfo& info,
                               const playstart::Services& d, const access::Viewer& viewer,
                               const db::MediaFile& file, playback::Request request);

// The decision and the request that produced it: for hls a second decision
// with the person's audio language when the request named none.
std::pair<playback::Decision, playback::Request> offline_decide_preferred(
    const Context& ctx, const probe::MediaInfo& info, std::span<const std::string> audio_languages,
    const playstart::Services& d, const access::Viewer& viewer, const db::MediaFile& file,
    playback::Request request);

// The bytes a download takes: the file's size for a direct one, else
// bitrate × duration.
int64_t download_size(const playback::Decision& decision, int64_t duration_ms, int64_t file_size);

}  // namespace vc::api

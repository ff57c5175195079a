// What an HLS play needs besides its session: the options of a whole-file
// (VOD) playlist, the bandwidth a master announces, the subtitle renditions
// and their names, the one-variant master of an event play for Apple
// players, and the two rungs of an adaptive H.264/AAC ladder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "playback/keyframes/keyframe_index.h"
#include "playback/sessions/master.h"
#include "probe/probe.h"

namespace vc::db {
struct MediaFile;
}
namespace vc::playstart {

// The play has no whole-file playlist; it stays an event play.
inline const Sentinel kNoVodPlaylist{ErrorKind::Unavailable, "no VOD playlist for this file"};

// The two functions that give a VOD play its subtitle segments, from the
// subtitle converter. Without them no rendition is listed: a master naming
// renditions whose every segment fails helps no player.
struct VodSubtitleSource {
  std::function<Result<std::string>(const Context&, const std::string& id)> subtitle;
  std::function<Result<playback::SubtitleWindowText>(const Context&, const std::string& id,
                                                     int64_t start, int64_t end)>
      subtitle_window;
};

struct VodInputs {
  const probe::MediaInfo& info;
  const db::MediaFile& file;
  const playback::Decision& decision;
  const playback::Request& request;
  // Needed when the video is copied: keyframes_off refuses such a play.
  playback::KeyframeIndex& keyframes = playback::keyframes_off();
  const VodSubtitleSource* subtitles = nullptr;
  log::Logger log = log::default_logger();
};
// The options of a VOD play; kKeyframeScanInProgress unchanged, otherwise
// kNoVodPlaylist.
Result<playback::VodOptions> vod_options(const Context& ctx, const VodInputs& in);

// The peak bandwidth (bit/s) a master announces for the play.
int64_t vod_bandwidth(const probe::MediaInfo& info, const playback::Decision& decision,
                      const playback::Profile& profile);

// The decision's subtitle tracks that can be renditions (text, not burned
// in); with a positive limit below their number, the selected, default and
// forced ones first, then those in a wanted language, then external ones.
std::vector<playback::SubtitleTrack> rendition_subtitles(std::string_view audio_language,
                                                         int64_t limit,
                                                         const playback::Decision& decision);
// A rendition's name: its title, else its language's English name, else
// "Subtitles"; forced tracks say so.
std::string subtitle_name(const playback::SubtitleTrack& track);

// The one-variant master of an event play, for "ios" and "tvos" only.
std::optional<playback::OneVariant> event_master(const probe::MediaInfo& info,
                                                 const playback::Request& request,
                                                 const playback::Decision& decision,
                                                 const playback::Spec& spec);

// The two rungs of an adaptive ladder, lowest first, when the play
// qualifies for one.
struct AdaptiveRungs {
  playback::Spec low;
  playback::Spec top;
};
std::optional<AdaptiveRungs> adaptive_rungs(const probe::MediaInfo& info, int64_t decision_bitrate,
                                            bool adaptive_hls, const playback::Request& request,
                                            const playback::Spec& spec);

}  // namespace vc::playstart

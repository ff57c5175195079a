// The places where later features join a play start. Each is one function
// that, until its feature lands, adds nothing: the play goes on exactly as
// it would without the feature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "onlinesubs/automatic_plays.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "playstart/services.h"
#include "playstart/tracks.h"
#include "playstart/vod_options.h"
#include "probe/probe.h"

namespace vc::db {
struct MediaFile;
struct DownloadedSubtitle;
struct GetShowTrackChoiceForFileRow;
}  // namespace vc::db
namespace vc::playback {
class Session;
}
namespace vc::hwdevice {
struct Capabilities;
}

namespace vc::playstart {

struct PlayableFile;

// The person's remembered audio and subtitle choice for the show of the
// file, laid over their preferences.
TrackPreferences remembered_first(const db::GetShowTrackChoiceForFileRow& choice,
                                  TrackPreferences prefs);
Result<TrackPreferences> with_show_tracks(const Context& ctx, int64_t user_id, int64_t file_id,
                                          TrackPreferences prefs, const Services& d);
// A stored download of the online service as the track decisions list.
playback::SubtitleTrack downloaded_track(const db::DownloadedSubtitle& row);
// Downloaded subtitles of the file, as decision tracks.
std::vector<playback::SubtitleTrack> downloaded_subtitles(const Context& ctx, int64_t file_id,
                                                          const Services& d);
// Saved subtitle timings of the person, put on the decision's tracks.
void with_subtitle_timings(const Context& ctx, int64_t user_id, const db::MediaFile& file,
                           std::span<const playback::Sidecar> sidecars,
                           playback::Decision& decision, const Services& d);
// The timing of a burned-in subtitle applied before it is burned in: a
// picture one overlaid later, a text one converted and shifted (within
// 20 s). A failure is logged and the subtitle burned in as it is.
void with_burn_in_timing(const Context& ctx, const db::MediaFile& file,
                         std::span<const playback::Sidecar> sidecars,
                         const hwdevice::Capabilities& caps, playback::Decision& decision,
                         playback::Spec& spec, const Services& d);
// The subtitle converter's functions for a VOD play's renditions; none
// while there is no converter, so no rendition is listed.
std::optional<VodSubtitleSource> vod_subtitle_source(const PlayableFile& pf,
                                                     std::span<const playback::Sidecar> sidecars,
                                                     const Services& d);
// Takes out of the decision the sidecar tracks whose files are known to
// give no track (their ids stay: the subtitle route numbers the files the
// same way) and logs each; a chosen one is chosen no more.
void leave_out_unconvertible(int64_t file_id, std::span<const playback::Sidecar> sidecars,
                             playback::Decision& decision, const Services& d);
// Converting the offered text tracks ahead of the player's first request.
void prepare_subtitles(const PlayableFile& pf, const playback::Decision& decision,
                       std::span<const playback::Sidecar> sidecars, const Services& d);
// The seek thumbnails of the file, and the I-frame stream a VOD master may
// offer from them.
std::optional<playback::Trickplay> file_trickplay(const Context& ctx, const db::MediaFile& file,
                                                  const Services& d);
std::optional<playback::IFrameStream> iframe_stream(const Context& ctx, const PlayableFile& pf,
                                                    const Services& d);
// An adaptive ladder in place of the play's single session, when the play
// qualifies and the manager admits the ladder; none otherwise (the caller
// starts its single session). A started ladder stops the play's earlier
// sessions.
struct AdaptiveStart {
  std::shared_ptr<playback::Session> first;
  playback::AdaptiveStream family;
};
std::optional<AdaptiveStart> start_adaptive_vod(const Context& ctx, const probe::MediaInfo& info,
                                                int64_t decision_bitrate,
                                                const playback::Request& request,
                                                const playback::Spec& spec, const Services& d);

// The plays that may fetch a subtitle online by themselves are the online
// subtitle service's (onlinesubs/automatic_plays.h).
using onlinesubs::AutomaticSubtitleWish;
void remember_automatic_subtitle(const Context& ctx, const AutomaticSubtitleWish& wish,
                                 const Services& d);

}  // namespace vc::playstart

#include "playstart/extras.h"

#include "playstart/playable_file.h"

namespace vc::playstart {

Result<TrackPreferences> with_show_tracks(const Context&, int64_t, int64_t, TrackPreferences prefs,
                                          const Services&) {
  return prefs;
}

std::vector<playback::SubtitleTrack> downloaded_subtitles(const Context&, int64_t,
                                                          const Services&) {
  return {};
}

void with_subtitle_timings(const Context&, int64_t, int64_t, std::span<const playback::Sidecar>,
                           playback::Decision&, const Services&) {}

void with_burn_in_timing(const Context&, int64_t, const db::MediaFile&, playback::Spec&,
                         const Services&) {}

std::optional<VodSubtitleSource> vod_subtitle_source(const PlayableFile&,
                                                     std::span<const playback::Sidecar>,
                                                     const Services&) {
  return std::nullopt;
}

void prepare_subtitles(const PlayableFile&, const playback::Decision&,
                       std::span<const playback::Sidecar>, const Services&) {}

std::optional<playback::Trickplay> file_trickplay(const Context&, int64_t, const Services&) {
  return std::nullopt;
}

std::optional<playback::IFrameStream> iframe_stream(const Context&, const PlayableFile&,
                                                    const Services&) {
  return std::nullopt;
}

std::optional<AdaptiveStart> start_adaptive_vod(const Context&, const probe::MediaInfo& info,
                                                int64_t decision_bitrate,
                                                const playback::Request& request,
                                                const playback::Spec& spec, const Services& d) {
  if (!adaptive_rungs(info, decision_bitrate, d.adaptive_hls, request, spec)) return std::nullopt;
  return std::nullopt;
}

void remember_automatic_subtitle(const AutomaticSubtitleWish&, const Services&) {}

}  // namespace vc::playstart

// The playlists of a VOD play: the master with its variant, audio and
// subtitle renditions and the I-frame stream, and the media playlists over
// the play's fixed segment bounds. They follow from the bounds and the VOD
// settings alone; nothing here waits for FFmpeg. Subtitle segments are cut
// from the converted tracks on the same bounds and kept per session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "playback/commands/spec.h"
#include "playback/container/webvtt.h"

namespace vc::playback {

// The master playlist; width and height are the video plan's. A video codec
// text read from the stream itself replaces the options' video entry of the
// same family.
std::string vod_master(const VodOptions& opts, int width, int height,
                       std::string_view stream_video = {});
// A media playlist: map "" writes no map line; name gives segment i's name.
// A lead map is the first segment's own: the others follow under map, on
// the same timeline.
std::string media_playlist(std::span<const int64_t> bounds, std::string_view map,
                           const std::function<std::string(size_t)>& name,
                           std::string_view lead_map = {});
// "video.m3u8" (its first segment on "lead-init.mp4" when lead) and
// "audio.m3u8".
std::string vod_media(std::span<const int64_t> bounds, bool lead = false);
std::string vod_audio_media(std::span<const int64_t> bounds);
// "sub-<id>.m3u8"; nothing for an id the play does not offer.
std::optional<std::string> subtitle_playlist(const VodOptions& opts,
                                             std::span<const int64_t> bounds,
                                             const std::string& id);

// A segment or subtitle the play does not have: what a missing file
// answers.
inline const Sentinel kVodNotFound{ErrorKind::NotFound, "file does not exist"};

// The cues of a play's subtitle tracks: a whole track once converted, else
// the last window cut. Conversions run outside the lock, so two requests
// may convert one track at once; the later result stays.
class SubtitleCues {
 public:
  SubtitleCues(std::string session, log::Logger log)
      : session_(std::move(session)), log_(std::move(log)) {}

  // The WebVTT of subtitle id's segment i.
  Result<std::string> segment(const Context& ctx, const VodOptions& opts,
                              std::span<const int64_t> bounds, const std::string& id, size_t i);

 private:
  struct Window {
    int64_t start = 0;
    int64_t end = 0;
    std::vector<VttCue> cues;
  };
  std::string session_;
  log::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::vector<VttCue>> whole_;  // guarded by mu_
  std::map<std::string, Window> windows_;             // guarded by mu_
};

}  // namespace vc::playback

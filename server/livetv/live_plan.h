// The output of a live session for one player: the player's description of
// what it plays (LiveProfile), its checks, and the choice between passing
// the stream through, repackaging it, converting only its sound or
// converting its picture (LivePlan). Pure computation.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hwdevice/hwcaps.h"
#include "livetv/errors.h"
#include "livetv/json_keys.h"
#include "livetv/live_source.h"
#include "playback/decision/effects.h"

namespace vc::livetv {

// What a live player accepts; a start without one is a legacy client.
struct LiveProfile {
  std::vector<std::string> segment_formats;  // "mpegts" and/or "fmp4"
  std::vector<std::string> video_codecs;     // as the inspection names them: "h264", "hevc"
  std::vector<std::string> audio_codecs;     // "aac", "ac3", "eac3", "mp3", ...
  std::vector<std::string> hdr_types;        // what the display shows: "hdr10", "hlg"
  // Of video_codecs, those it also decodes with 10 bits a sample (HEVC Main
  // 10, H.264 High 10): an SDR picture that deep is copied only for them.
  std::vector<std::string> ten_bit_video_codecs;
  int64_t max_height = 0;          // 0: no limit
  int64_t max_bitrate = 0;         // sustained bit/s; 0: not measured
  int64_t max_audio_channels = 0;  // 0: no limit
  bool interlaced = false;         // presents interlaced pictures itself
  static constexpr json::FieldOption json_options[] = {{"ten_bit_video_codecs", json::kOmitEmpty},
                                                       {"max_height", json::kOmitEmpty},
                                                       {"max_bitrate", json::kOmitEmpty},
                                                       {"max_audio_channels", json::kOmitEmpty}};
  bool operator==(const LiveProfile&) const = default;
};
BOOST_DESCRIBE_STRUCT(LiveProfile, (),
                      (segment_formats, video_codecs, audio_codecs, hdr_types, ten_bit_video_codecs,
                       max_height, max_bitrate, max_audio_channels, interlaced))

// The chosen output.
struct LivePlan {
  std::string mode;            // "original", "remux", "audio" or "video"
  std::string reason;          // why that mode
  std::string segment_format;  // "mpegts" or "fmp4"
  std::string source_audio;    // the source's sound codec, where it is copied
  std::string hdr_type;        // non-empty: tone-map to SDR when converting
  bool frame_deinterlace = false;
  bool copy_audio = false;     // "video": the sound is copied
  int64_t audio_channels = 0;  // converted sound; 2 or fewer means stereo
  playback::AudioEffects effects;
  std::string audio_layout;  // the source's, for the effects chain
  int64_t source_channels = 0;
  hwdevice::AudioFilters filters;

  // The plan with the owner's sound effects in force: a copied sound becomes
  // a converted one; effects the transcoder cannot carry are dropped.
  LivePlan with_effects(const playback::AudioEffects& effects,
                        const hwdevice::AudioFilters& filters,
                        const std::optional<LiveProfile>& profile, const SourceInfo& source) const;
  // The head of the sound's filter chain for a channel count: empty, or
  // ending in ",".
  std::string effects_filter(int64_t channels) const;
  bool operator==(const LivePlan&) const = default;
};

// Absent is valid; kErrDeviceProfile otherwise when a list or bound is off.
Status validate_live_profile(const std::optional<LiveProfile>& profile);

// The plan for a player (absent: legacy), a quality step id ("1080", ...;
// unknown ids take the table's first row) and the source.
LivePlan choose_live_plan(const std::optional<LiveProfile>& profile, std::string_view quality,
                          const SourceInfo& source);

// Whether the source's sound may be copied into that segment format.
bool live_audio_fits(const std::optional<LiveProfile>& profile, std::string_view segment_format,
                     const SourceInfo& source);

}  // namespace vc::livetv

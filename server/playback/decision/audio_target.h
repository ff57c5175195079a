// What a converted audio track becomes (codec, channels, bit rate), the note
// that explains a surround or lossless conversion, the FFmpeg audio
// arguments, and the frame grid that lets VOD runs join without gaps.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playback {

enum class Flac { Allowed, RuledOut };  // ruled out for downloads and effects

AudioPlan audio_target(bool video_copied, Flac flac, const probe::AudioStream& stream,
                       const Profile& profile);
std::string audio_reason(const AudioPlan& plan);
// "mono", "stereo", "5.1", "7.1", else "<n> channels".
std::string channel_layout(int64_t channels);

std::vector<std::string> audio_encode_args(const AudioPlan& plan);
std::vector<std::string> vod_audio_encode_args(int64_t start_ms, bool exact, const AudioPlan& plan);

std::string effects_filter_of(const AudioPlan& plan);

struct FrameGrid {
  int64_t rate = 0;
  int64_t samples_per_frame = 0;
};
// The plan's frame grid; none when the plan copies or the rate is unknown.
std::optional<FrameGrid> frames(const AudioPlan& plan);

struct RunGrid {
  std::string filter;      // "aresample=…,atrim=start_pts=…", empty without a grid
  int64_t flac_frame = 0;  // the FLAC frame size to force, 0 for other codecs
};
RunGrid frame_grid(const AudioPlan& plan, int64_t start_ms, bool exact);

// The encoding of an event run's converted sound on the play's frame grid:
// samples `from` to `to` (-1: to the run's end) of the file's time 0, the
// output's time 0 lying at sample `origin` (`from`, or before it where the
// output begins with a copied picture's cut). The encoder's priming frame
// is left out and so are the frames from `to` on, the next run's.
std::vector<std::string> event_audio_encode_args(const AudioPlan& plan, const FrameGrid& grid,
                                                 int64_t from, int64_t to, int64_t origin);
// The start in µs of the grid frame holding a position in µs.
std::optional<int64_t> frame_at_or_before(const AudioPlan& plan, int64_t position_us);

}  // namespace vc::playback

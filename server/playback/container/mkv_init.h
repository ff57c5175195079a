// The init segment of a play copying a Matroska file's H.264 and AAC,
// written by the server as the play's one-frame FFmpeg run writes it: the
// sample descriptions FFmpeg's MP4 writer makes from the tracks (the SPS's
// colours, the display's aspect, the encoder tag as compressor name), its
// clocks, and the edits its copy gives the tracks (the picture's empty
// edit to its first frame, its media from the first frame's composition
// offset, which FFmpeg reckons from the SPS's reordering depth and the
// frame rate the track's frame duration gives).
//
// Files whose description depends on what is not modelled here (other
// codecs or clocks, interlacing, HDR metadata, colours only the container
// gives, tracks starting after the file) are refused, and the play's init
// comes from the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "playback/container/mkv_head.h"

namespace vc::playback {

struct MkvCopiedPlay {
  int64_t ticks = 0;  // segment ticks a second
  MkvTrack video;     // its codec_private left aside: avcc holds it
  std::string avcc;
  std::map<std::string, std::string> video_tags;
  std::optional<MkvTrack> sound;
  std::string asc;  // the sound's CodecPrivate
  std::map<std::string, std::string> sound_tags;
  // From the first clusters, in file order: the first video and sound
  // blocks' times (ticks), whether a sound block comes before the first
  // video block, and the reordering depth of the first frames.
  int64_t first_picture = 0;
  int64_t first_sound = 0;
  bool sound_ahead = false;
  int delay = 0;
};

Result<std::string> matroska_copied_init(const MkvCopiedPlay& play);

}  // namespace vc::playback

// I-frame tracks: one file ("iframes.mp4") of an init segment followed by
// one fragment per picture, named by byte range in an I-frame playlist so
// players can show pictures while the viewer scrubs. The pictures are the
// seek thumbnails, encoded by FFmpeg as H.264 in fragmented MP4 one picture
// per fragment; pack_iframes turns that output into the file and its track
// record, read_iframes reads a written file back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::playback {

struct ByteRange {
  int64_t offset = 0;  // the fragment's first byte in the file
  int64_t size = 0;    // from its "moof" to the end of its "mdat"
  bool operator==(const ByteRange&) const = default;
};

struct IFrameTrack {
  std::string path;  // the file on disk; set by the caller
  int64_t init_size = 0;
  std::vector<ByteRange> frames;  // one per fragment, in file order
  int64_t interval_ms = 0;        // between two pictures; set by the caller
  std::string codecs;             // the pictures' H.264 codec text

  // How long picture i shows in a title of duration_ms: the interval, the
  // last one the rest of the title when that is above 0.
  int64_t frame_ms(size_t i, int64_t duration_ms) const;
  // The peak segment bit rate over the pictures (bit/s): the highest of
  // any pictures in a row lasting half to one and a half target durations;
  // 0 without pictures.
  int64_t bandwidth(int64_t duration_ms) const;
  // The I-frame playlist naming "iframes.mp4" by byte ranges.
  std::string playlist(int64_t duration_ms) const;
};

struct PackedIFrames {
  std::string bytes;  // the "iframes.mp4" file
  IFrameTrack track;  // init_size, frames and codecs filled
};

// FFmpeg's fragmented MP4 output as "iframes.mp4": the init without edit
// lists, then each "moof" (re-timed in place in `output`) with its "mdat";
// other top-level boxes between fragments ("styp", "sidx") are dropped.
// On error `output` may be partly re-timed and must be discarded.
Result<PackedIFrames> pack_iframes(std::string& output);
// The track record of a written "iframes.mp4"; the init is not checked.
Result<IFrameTrack> read_iframes(std::string_view file);
// "avc1.PPCCLL" from the first "avcC" bytes of the init, else "avc1.4D401E".
std::string avc_config_codecs(std::string_view init);
// The video's codec text as its own parameter sets give it: "avc1.PPCCLL"
// from an "avcC" (profile, constraint flags, level of the SPS), or
// "hvc1.<space><profile>.<compatibility>.<tier><level>.<constraints>" from an
// "hvcC" (its VPS and SPS profile, tier and level); none for other video.
std::optional<std::string> video_config_codecs(std::string_view init);

}  // namespace vc::playback

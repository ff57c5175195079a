// The structure of a Matroska or WebM file read without touching its
// clusters: the EBML header, the Segment, the top-level elements up to the
// first Cluster, and the bodies of SeekHead, Info, Tracks, Cues and (when
// asked for) Tags. Cues written after the clusters (FFmpeg's default) are
// found through the SeekHead. The keyframe index reads keyframe times from
// the Cues here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace vc::playback {

// An EBML element: its id with the length-marker bits kept (the EBML header
// is 0x1A45DFA3), its body length (-1 for the unknown size) and where the
// body starts in the reader it was read from.
struct MkvElem {
  int64_t id = 0;
  int64_t size = 0;
  int64_t data_start = 0;
};

struct Vint {
  int64_t value = 0;  // -1 for the unknown size
  int len = 0;        // 1 to 8 bytes
};

Result<Vint> read_vint(io::ReaderAt& r, int64_t at, bool is_id);
Result<MkvElem> read_elem(io::ReaderAt& r, int64_t at);

struct MkvChild {
  MkvElem elem;           // data_start counts from the start of the parent body
  std::string_view body;  // shares the parent's buffer
};
Result<std::vector<MkvChild>> children(std::string_view body);

// Body bytes read big-endian (0 when empty); floats of 4 or 8 bytes, else 0.
int64_t mkv_uint(std::string_view body);
double mkv_float(std::string_view body);

struct MkvTrack {
  int64_t number = -1;
  int64_t typ = 0;  // 1 video, 2 audio, 17 subtitle
  std::string codec;
  int64_t default_dur = 0;  // ns
  double rate = 0;
  double out_rate = 0;
  bool encoded = false;            // ContentEncodings present
  int64_t codec_delay = 0;         // ns
  std::string_view codec_private;  // shares the head's buffer
  bool scaled = false;             // TrackTimestampScale other than 1.0
  uint64_t uid = 0;
  std::string language = "eng";  // Language, Matroska's default where absent
  bool bcp47 = false;            // LanguageBCP47 present
  int64_t channels = 1;
  // Video: the pixel size, the display size (-1: the pixel size) and what
  // else changes how the picture is described.
  int64_t pixel_width = 0;
  int64_t pixel_height = 0;
  int64_t display_width = -1;
  int64_t display_height = -1;
  bool plain = true;  // no interlacing, stereo, projection, alpha, crop or unknown unit
  // Colour: primaries, transfer and matrix (2 where unspecified), Range
  // (0 unspecified, 1 limited, 2 full); hdr when it holds light levels or
  // mastering metadata.
  bool colour = false;
  int64_t primaries = 2;
  int64_t transfer = 2;
  int64_t matrix = 2;
  int64_t range = 0;
  bool hdr = false;
};

struct MkvCue {
  int64_t time = 0;  // segment ticks
  int64_t pos = 0;   // absolute file offset of the cluster
};

struct MkvHead {
  MkvElem segment;  // its data_start is what seek and cue positions count from
  std::optional<std::string> info;
  std::optional<std::string> tracks;
  std::optional<std::string> cues;
  std::optional<std::string> tags;  // read when asked for
  int64_t first_cluster = -1;

  // Nanoseconds per segment tick.
  int64_t timestamp_scale() const;
  std::vector<MkvTrack> track_entries() const;
  Result<std::vector<MkvCue>> cue_points(int64_t track) const;
  // The simple tags of the tags aimed at the track with this uid, by name
  // (nested names joined by "/"; the first of a name kept).
  std::map<std::string, std::string> track_tags(uint64_t uid) const;
};

// The Tags are read only when asked for: they may lie past the clusters.
Result<MkvHead> read_matroska_head(io::ReaderAt& r, bool with_tags = false);
// Keyframe times of the first video track from the Cues, ns from the
// segment's zero, in Cues order.
Result<std::vector<int64_t>> matroska_keyframes(io::ReaderAt& r);

}  // namespace vc::playback

// WebVTT cues read from text, timestamps read and written, and one segment
// of an HLS subtitle rendition written. Cue times stay on the media file's
// timeline; each segment's timestamp map ties cue time 0 to 900000 on the
// 90 kHz clock, the 10 s lead the play's fragments carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vc::playback {

struct VttCue {
  int64_t start = 0;     // µs from the file's start
  int64_t end = 0;       // µs, always above start
  std::string settings;  // cue settings after the end time, single blanks
  std::string text;      // payload lines joined by line feeds
};

// The cues in text order; header, note, style and region blocks and
// malformed cues fall out. Cue text is read through vtt_cue_text, and a cue
// left without text falls out too.
std::vector<VttCue> parse_vtt(std::string_view text);
// Cue text as players read it whole: "&" and "<" that open no reference or
// known tag escaped, "-->" written "--&gt;", blank lines and the vector
// drawings a converter left as text (whole lines, or inside a line's words)
// dropped.
std::string vtt_cue_text(std::string_view raw);
// The file's cues written again (header and cues only), as parse_vtt reads
// them.
std::string clean_vtt(std::string_view text);
// "hh:mm:ss.fff" or "mm:ss.fff" (any number of decimals) in µs, rounded
// half up.
std::optional<int64_t> parse_vtt_time(std::string_view text);
// "%02d:%02d:%02d.%03d"; sub-millisecond parts dropped.
std::string format_vtt_time(int64_t us);
// The cues overlapping [from, to), written whole.
std::string vtt_segment(const std::vector<VttCue>& cues, int64_t from, int64_t to);
// Appends one cue block, timed start --> end (µs), with the cue's settings
// and text and the blank line that ends it.
void append_vtt_cue(std::string& out, const VttCue& cue, int64_t start, int64_t end);

}  // namespace vc::playback

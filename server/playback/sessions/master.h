// The master playlist of a play with exactly one video variant and no
// separate sound playlist, so the player learns codecs, size, bandwidth,
// the muxed sound's language and the closed captions before it loads the
// media playlist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vc::playback {

struct OneVariant {
  std::string media;  // the media playlist's URI, relative to the master
  int64_t bandwidth = 0;
  std::string codecs;  // empty: not declared
  int64_t width = 0;
  int64_t height = 0;
  bool audio = false;  // declare the muxed sound as an audio rendition
  std::string audio_language;
  bool no_closed_captions = false;
  bool cc1 = false;  // CEA-608 captions in channel CC1
  std::string captions_language;

  std::string playlist() const;
  bool operator==(const OneVariant&) const = default;
};

// The codecs list with its video entry of stream_video's family (H.264,
// HEVC, …) replaced by stream_video; unchanged when stream_video is empty.
std::string with_stream_video(std::string_view codecs, std::string_view stream_video);

// One H.264 codec text that covers the streams of both (a play whose runs
// encode the same picture with different parameter sets): the higher
// profile, only the constraints both keep, the higher level. `a` when
// either is not "avc1.PPCCLL" or "avc3.PPCCLL".
std::string covering_avc(std::string_view a, std::string_view b);

// The closed-caption rendition line (group "cc"), ending with a line feed.
std::string cc1_rendition(std::string_view language);
// The declared muxed-sound rendition line, ending with a line feed.
std::string declared_audio_line(std::string_view group, std::string_view language);
// An HLS quoted string. Such strings have no escapes and may not hold a
// double quote, CR or LF, so those characters are dropped: a language tag
// read from a file cannot end the attribute or the line.
std::string hls_quoted(std::string_view text);

}  // namespace vc::playback

// What encoded fragmented MP4 says about itself, read before a family of
// renditions is published: the H.264 sample entry's coded size and codec
// text, the AAC sample entry's channel count (refusing anything but plain
// AAC-LC), and whether a video fragment begins with an independently
// decodable frame. The adaptive ladder builds its master from these, and
// live TV checks its family's outputs with the hls_* functions. All are
// pure functions of their inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "playback/container/fmp4.h"

namespace vc::playback {

// The first sample entry of the type ("avc1", "mp4a") in any track of the
// init's movie.
Result<Mp4Box> encoded_sample_entry(std::string_view init, std::string_view type);
// "avc1.PPCCLL" (upper-case hex) of the "avc1" entry, which must have
// exactly the coded width and height.
Result<std::string> encoded_video_codec(std::string_view init, int64_t width, int64_t height);
// The channel count of the "mp4a" entry's AAC-LC configuration.
Result<int64_t> encoded_audio_channels(std::string_view init);
// The body of the MPEG-4 descriptor at the start of bytes, which must
// carry the tag.
Result<std::string_view> audio_descriptor(std::string_view bytes, uint8_t tag);
// The channel count of an AudioSpecificConfig: AAC-LC only, without an
// SBR extension; configuration 7 is 8 channels.
Result<int64_t> aac_channels(std::string_view config);

// Every "mdat" directly after a "moof", every "moof" directly followed by
// an "mdat" with a payload, and at least one such pair.
Status validate_rendition_fragment(std::string_view bytes);
// A "ftyp" and a "moov" among the top-level boxes.
Status validate_rendition_init(std::string_view bytes);

// A shared start-up value: a 4-byte big-endian init length, the init (every
// track) and the first media segment the viewer needs.
std::string pack_rendition_startup(std::string_view init, std::string_view segment);
struct RenditionStartup {
  std::string_view init;
  std::string_view segment;
};
// The two parts; none unless 0 < length < size − 4.
std::optional<RenditionStartup> split_rendition_startup(std::string_view bytes);
// The lengths, the init (with a video track, and a sound track when one is
// required) and the segment's fragments.
Status validate_rendition_startup(std::string_view bytes, bool sound_required);

// The sound init carries exactly `channels` channels.
Status hls_audio_init(std::string_view init, int64_t channels);
// The video init's codec text, for exactly that coded size.
Result<std::string> hls_video_init(std::string_view init, int64_t width, int64_t height);
// The first decode time (µs, on the fragment clock as written) of a video
// fragment whose first sample is a sync sample depending on no other; the
// init must hold only that video track.
Result<int64_t> hls_video_boundary(std::string_view init, std::string_view fragment);

}  // namespace vc::playback

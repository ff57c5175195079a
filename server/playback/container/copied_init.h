// The init segment of a play that copies its tracks, written by the server
// from the source's own sample descriptions: the same moov a one-frame
// FFmpeg HLS run writes for the play (track ids, clocks, edit lists,
// sample entries, trex defaults), without the run's start-up cost.
//
// FFmpeg's clocks are taken where FFmpeg takes them: a copied picture's
// track counts in the decoder's time base (from the H.264 SPS timing), or
// in the source track's where that ticks 500 times a second or fewer,
// doubled until it reaches 10,000 ticks a second; copied sound counts in
// its sample rate. Whatever the writer can't reproduce exactly it refuses,
// and the play's init comes from the FFmpeg run instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::playback {

// The timescale FFmpeg gives a copied H.264 picture track whose avcC is
// avcc (the configuration record's body) and whose source counts
// source_timescale ticks a second: the source's own clock where it is
// coarse, else the decoder's; none when that one is needed and the first
// SPS carries no timing.
Result<uint32_t> h264_copy_timescale(std::string_view avcc, uint32_t source_timescale);

// The AudioSpecificConfig of an mp4a sample entry's esds: its object type
// and sample rate (0 where the config names none of the standard rates).
struct AacConfig {
  int object_type = 0;
  uint32_t sample_rate = 0;
};
Result<AacConfig> aac_config(std::string_view mp4a_entry);

// An mp4a sample entry whose esds names the stream id (the track's id in
// the init, as FFmpeg writes it); the entry as it is where it has none.
std::string with_es_id(std::string mp4a_entry, uint16_t id);

// One track of a copied init, as the source describes it.
struct CopiedTrack {
  uint32_t id = 0;
  bool video = false;
  uint32_t timescale = 0;    // the init's media clock
  std::string handler_name;  // "" for FFmpeg's own
  std::string entry;         // the whole sample entry box, copied as it is
  std::string matrix;        // tkhd's 36 matrix bytes; "" for the unit matrix
  uint32_t width = 0;        // tkhd's 16.16 display size (video)
  uint32_t height = 0;
  uint16_t language = 0x55c4;  // mdhd's packed language ("und")
  // The first edit: an empty edit of this many µs (0 for none) and the
  // media time the track starts at; no edit list when has_edit is false.
  bool has_edit = false;
  int64_t empty_us = 0;
  int64_t media_time = 0;
};

// ftyp and moov of a fragmented play holding video then sound (sound may
// have id 0 for none), laid out as FFmpeg's HLS muxer lays them.
std::string write_copied_init(const CopiedTrack& video, const std::optional<CopiedTrack>& sound);

// The configuration box of type typ inside a visual sample entry; none
// when absent.
std::optional<std::string_view> visual_config(std::string_view entry, std::string_view typ);

}  // namespace vc::playback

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

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::playback {

// mdhd's packed "und", and the AAC object type FFmpeg's writers copy as
// they stand.
inline constexpr uint16_t kUndeterminedLanguage = 0x55c4;
inline constexpr int kAacLowComplexity = 2;

// a × b ÷ c (c > 0) rounded half away from zero, as FFmpeg rescales a
// packet's times (av_rescale).
int64_t rescale_half_away(int64_t a, int64_t b, int64_t c);

// What the first SPS of an avcC says that a copy of its stream depends on.
struct H264Vui {
  uint32_t units = 0;              // num_units_in_tick, 0 without timing
  uint32_t scale = 0;              // time_scale
  bool frames_only = true;         // frame_mbs_only_flag: no field pictures
  std::optional<bool> full_range;  // with a video signal type
  // colour_primaries, transfer_characteristics, matrix_coefficients
  std::optional<std::array<uint8_t, 3>> colour;
  // max_num_reorder_frames, with a bitstream restriction
  std::optional<int> reorder;
};
Result<H264Vui> h264_vui(std::string_view avcc);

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

// The object type and sample rate of an AudioSpecificConfig.
Result<AacConfig> aac_specific_config(std::string_view asc);

// An mp4a sample entry for AAC as FFmpeg's MP4 writer makes it for a
// stream of no known bit rate: two channels whatever the config says, the
// rate, and an esds holding asc under the stream id es_id.
std::string mp4a_entry(std::string_view asc, uint32_t rate, uint16_t es_id);

// An avc1 sample entry as FFmpeg's MP4 writer makes it for a copied H.264
// stream of no known bit rate.
struct Avc1Fields {
  uint16_t width = 0;  // coded size
  uint16_t height = 0;
  std::string compressor;  // the stream's encoder tag; cut to 31 bytes
  std::string avcc;        // the configuration record's body
  // An nclx colr box: primaries, transfer, matrix and the full-range flag.
  std::optional<std::array<uint16_t, 3>> colour;
  bool full_range = false;
  // A pasp box: the sample aspect ratio.
  std::optional<std::pair<int64_t, int64_t>> aspect;
};
std::string avc1_entry(const Avc1Fields& f);

// num ÷ den as the nearest fraction whose terms are at most max, chosen as
// FFmpeg's av_reduce chooses it (a ratio FFmpeg keeps is one of these).
std::pair<int64_t, int64_t> nearest_ratio(int64_t num, int64_t den, int64_t max);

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
  uint16_t language = kUndeterminedLanguage;  // mdhd's packed language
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

// Fragmented MP4 at the byte level: a box walker over one buffer, the model
// of an initialisation segment (tracks, clocks, the shift every fragment of
// a track gets), the per-track copy of an init, re-timing a movie fragment
// in place and reading one track fragment into its samples.
//
// Re-timed fragments carry a lead of 10 s: a track's offset adds ten seconds
// of ticks to every decode time and folds the track's empty edits in (and
// a sound track's media time too), so a frame the edit list would show at x
// shows at x + 10 s on the fragment clock (the WebVTT segments declare the
// same lead). An init served with re-timed fragments is the served one.
//
// A picture track with B-frames keeps one edit: its offsets are all at
// least zero and the edit's media time (the reorder delay) takes the
// keyframe's off again, so each keyframe decodes at the time it shows. A
// player that places a fragment by its first decode time then finds no
// hole, and every reader agrees where a picture shows: browsers, which
// honour a lone edit's media time, and FFmpeg, which honours it too but
// moves a track with negative offsets later by the largest of them.
//
// Every offset is an absolute position in the one buffer being walked.
// Byte buffers are std::string: contiguous, cheap to slice as views, and
// what the writers take.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vc::playback {

// One box found in a buffer.
struct Mp4Box {
  std::string typ;    // the 4-byte type
  int64_t start = 0;  // its size field
  int64_t end = 0;    // just past its last byte
  int64_t body = 0;   // first byte after the 8- or 16-byte header
};

// Walks the boxes lying one after another between start and end.
Result<std::vector<Mp4Box>> mp4_boxes(std::string_view buf, int64_t start, int64_t end);
// The first direct child of parent with the type; a parent whose children
// do not parse has none.
std::optional<Mp4Box> child_box(std::string_view buf, const Mp4Box& parent, std::string_view typ);

struct Fmp4Track {
  uint32_t timescale = 0;  // ticks per second of the media clock
  int64_t offset = 0;      // ticks added to every decode time of its fragments
  int64_t start_us = 0;    // leading empty edits, µs
  int64_t media_time = 0;  // where the first non-empty edit starts, ticks
};

struct Fmp4Init {
  std::string served;  // what players get: the picture's edit at its media time, no other
  uint32_t video = 0;  // first "vide" track, 0 for none
  uint32_t audio = 0;  // first "soun" track, 0 for none
  std::map<uint32_t, Fmp4Track> tracks;
  bool fragmented = false;  // the movie has "mvex" (FFmpeg finished the init)
};

Result<Fmp4Init> parse_init(std::string_view init);
// The track id from a trak's "tkhd".
std::optional<uint32_t> trak_id(std::string_view buf, const Mp4Box& trak);
// A container box rebuilt from its children, each replaced by what child
// returns for it ("" drops it); a box whose children do not parse is kept
// as it is. The new box has an 8-byte header.
std::string rebuild(std::string_view buf, const Mp4Box& box,
                    const std::function<std::string(const Mp4Box&)>& child);
// The init without edit lists but for one on track video_id, a single edit
// from media time media_time (none when it is not above zero).
std::string served_init(std::string_view init, const std::vector<Mp4Box>& top, uint32_t video_id,
                        int64_t media_time);
// The composition offset of track id's first sample in a segment (its
// boxes as a run writes them: styp, sidx, moof, mdat, …); nothing when the
// first fragment holds no sample of the track.
Result<std::optional<int64_t>> first_offset(std::string_view segment, uint32_t id);
// Where each track's samples in a segment lie on its decode clock (µs):
// its first sample's decode time and where its last one ends (decode time
// plus duration). Each track is timed by the init's timescale for it;
// tracks the init does not name, and tracks without samples, are left out.
struct TrackSpan {
  int64_t start_us = 0;
  int64_t end_us = 0;
};
Result<std::map<uint32_t, TrackSpan>> segment_spans(std::string_view segment, const Fmp4Init& init);
// Cuts the picture's edit to first_cto, its first keyframe's own offset (the
// reorder delay), where the edit starts the media later than that (a cut
// that keeps before its start the pictures its first ones need): browsers
// drop a keyframe shown before the play's start with its whole GOP. The
// rest moves into the track's decode times, so the lead-in shows from the
// run's start. raw is the init init was parsed from.
void keep_keyframe_edit(Fmp4Init& init, std::string_view raw, int64_t first_cto);
// The init reduced to one track (its trak and trex).
Result<std::string> split_init(std::string_view init, uint32_t track_id);
// Re-times a buffer holding exactly one "moof" in place. Earlier trafs stay
// patched when a later one fails: discard the buffer on error.
Status patch_moof(std::string& moof, const Fmp4Init& init);

// ISO sample flags: not a sync sample.
inline constexpr uint32_t kSampleNonSync = 0x10000;

struct FragSample {
  int64_t dts = 0;   // decode time in the track's ticks, as stored
  uint32_t dur = 0;  // ticks
  uint32_t size = 0;
  uint32_t flags = 0;
  uint32_t cto = 0;  // composition offset, its 32 stored bits
  int64_t at = 0;    // absolute offset of the sample's first byte
};

struct FragTrack {
  uint32_t id = 0;
  std::string tfhd;             // the whole box, copied into rewritten fragments
  bool cto = false;             // some trun carries composition offsets
  bool signed_offsets = false;  // some such trun is version 1
  std::vector<FragSample> samples;
};

// Reads one traf of moof whose sample data lies in mdat (only mdat's body
// and end are used, for the range check; its payload need not be in buf).
Result<FragTrack> parse_traf(std::string_view buf, const Mp4Box& traf, const Mp4Box& moof,
                             const Mp4Box& mdat);

// Big-endian field access shared by the fragment writers (inline: the
// sample-table reader reads a two-hour film's hundreds of thousands of
// entries with it).
inline uint32_t be32(std::string_view buf, int64_t at) {
  auto b = [&](int64_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(buf[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
inline uint64_t be64(std::string_view buf, int64_t at) {
  return static_cast<uint64_t>(be32(buf, at)) << 32 | be32(buf, at + 4);
}
void put_be32(std::string& out, uint32_t v);
void put_be64(std::string& out, uint64_t v);
void set_be32(std::string& buf, int64_t at, uint32_t v);

}  // namespace vc::playback

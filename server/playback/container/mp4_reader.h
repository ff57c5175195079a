// The MP4 sample-table reader behind the packager: the last "moov" of a
// progressive MP4 read once into parsed tables, and the frames of each video
// keyframe interval with the sound of the same span answered from memory.
//
// Only files that can be served sample for sample are read: no fragments,
// no cover art ahead of the tracks, no compact sizes, one sample
// description, no negative composition offsets, and an edit list of
// leading empty edits and at most one edit at rate 1.0 that cuts no frame
// off either end. Every other layout is refused with an "mp4: " reason, so
// the play goes to FFmpeg runs instead.
//
// A walk over a track's samples is a cursor advanced one sample at a time;
// a copy of it is kept every 512 samples, so any position costs one binary
// search and at most 512 steps. Once open the reader holds no file and only
// reads its tables, so requests share it without a lock.
#pragma once

#include <compare>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "playback/container/fmp4.h"
#include "playback/container/packager_reader.h"

namespace vc::playback {

// The codec name a play plan uses for a sample entry type; "" for none.
std::string_view sample_entry_codec(std::string_view entry);

// n samples, each lasting (stts) or offset by (ctts) v ticks.
struct Mp4Run {
  uint32_t n = 0;
  int64_t v = 0;
};

struct Mp4ChunkRun {
  int64_t first = 0;  // first chunk of the run, from 0
  int64_t per = 0;    // samples in each of its chunks, never 0
};

// A position in a track's samples.
struct Mp4Cursor {
  int64_t i = 0;
  int64_t dts = 0;  // before the edit shift
  size_t stts = 0;
  int64_t stts_left = 0;
  size_t ctts = 0;
  int64_t ctts_left = 0;
  size_t stsc = 0;
  int64_t chunk = 0;
  int64_t in_chunk = 0;
  int64_t off = 0;
};

// What a cursor stands on, times with the edit shift.
struct Mp4At {
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t dur = 0;
  uint32_t size = 0;
  int64_t off = 0;
  bool sync = false;
};

// The sample tables of one video or sound track.
struct Mp4Table {
  uint32_t id = 0;
  int stream = 0;  // place among all traks, skipped ones counted
  std::string handler;
  std::string entry;         // first sample entry's type, "" when absent
  std::string description;   // that whole sample entry box
  std::string handler_name;  // hdlr's name, "" when it names none
  std::string matrix;        // tkhd's 36 matrix bytes
  uint32_t width = 0;        // tkhd's 16.16 display size
  uint32_t height = 0;
  uint16_t language = 0;  // mdhd's packed language
  int64_t entries = 0;
  uint32_t timescale = 0;
  int64_t count = 0;
  std::vector<uint32_t> sizes;  // empty when every sample has `size`
  uint32_t size = 0;
  std::vector<Mp4Run> stts;
  std::vector<Mp4Run> ctts;
  std::vector<Mp4ChunkRun> stsc;
  std::vector<int64_t> chunks;
  std::optional<std::vector<int64_t>> sync;  // absent: every sample is a sync sample
  bool open_key_groups = false;              // an sbgp of "rap " marks keyframes stss leaves out
  int64_t shift = 0;                         // ticks added to every time by the edit list
  int64_t edit_end = 0;                      // media time the edit stops showing the track
  std::vector<Mp4Cursor> marks;

  uint32_t size_of(int64_t i) const;
  Mp4Cursor start() const;
  // Moves to the following sample; false when there is none.
  bool next(Mp4Cursor& c) const;
  Mp4At at(const Mp4Cursor& c) const;
  Mp4Cursor cursor(int64_t k) const;
  // The first sample whose decode time (shifted) is t or later; count when
  // none.
  int64_t first_at(int64_t t) const;
  std::vector<PkgSample> samples(int64_t from, int64_t to) const;
  // The latest presentation time among the last 32 samples, unshifted.
  int64_t last_pts() const;
  // Walks every sample once, keeping the marks; every sample must lie
  // inside a file of file_size bytes.
  Status mark(int64_t file_size);
};

struct EditShift {
  int64_t shift = 0;
  int64_t end = 0;
};
// The shift and end of a trak's edit list, movie timescale m, media
// timescale t.
Result<EditShift> edit_shift(std::string_view moov, const Mp4Box& trak, uint32_t m, uint32_t t);

// The video and sound tracks of the file's last "moov", in trak order.
Result<std::vector<Mp4Table>> read_mp4(io::ReaderAt& src, int64_t size);

// The presentation times of the first video track's keyframes, on its own
// clock (scale ticks a second), ascending, as FFmpeg's reader times them:
// the sync samples with the edit list's shift. Refused where FFmpeg's
// reader would list other keyframes or times than the tables give plainly
// (no sync samples listed, open-GOP sample groups, negative composition
// offsets, an edit list that trims either end of the video).
struct Mp4KeyTimes {
  uint32_t scale = 0;
  std::vector<int64_t> pts;
};
Result<Mp4KeyTimes> mp4_keyframes(io::ReaderAt& src, int64_t size);
// The same from tables read_mp4 gave.
Result<Mp4KeyTimes> mp4_keyframes(const std::vector<Mp4Table>& tables);

// One version of a file, as stat tells it.
struct Mp4FileVersion {
  std::string path;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  auto operator<=>(const Mp4FileVersion&) const = default;
};

// The tables of the movies read last for their keyframes, each kept until
// the packager's reader of the same file version takes it: a first play
// lists the keyframes it cuts on and then packages the file, and a
// two-hour film's index is read and parsed once for both. Only the last
// kKeep stay (some megabytes each), so tables no play takes cost little.
class Mp4TableShelf {
 public:
  static constexpr size_t kKeep = 2;
  void keep(Mp4FileVersion version, std::vector<Mp4Table> tables);
  // The tables kept for the version, which leave the shelf; none when
  // there are none.
  std::optional<std::vector<Mp4Table>> take(const Mp4FileVersion& version);
  size_t size() const;
  // How many tables take has handed out: each a read of a file's index
  // that a reader did not make again.
  uint64_t taken() const;

 private:
  struct Entry {
    Mp4FileVersion version;
    std::vector<Mp4Table> tables;
  };
  mutable std::mutex mu_;
  std::list<Entry> entries_;  // guarded by mu_; the last kept first
  uint64_t taken_ = 0;        // guarded by mu_
};

class Mp4Reader final : public PkgReader {
 public:
  // Opens the file, reads its tables and closes it. stream is the sound
  // stream the play copies, -1 when the sound is converted (audio_codec is
  // then empty).
  static Result<std::unique_ptr<Mp4Reader>> open(const std::string& path, int stream,
                                                 std::string_view video_codec,
                                                 std::string_view audio_codec);
  // The same over any source (the fuzz target feeds memory).
  static Result<std::unique_ptr<Mp4Reader>> read(io::ReaderAt& src, int64_t size, int stream,
                                                 std::string_view video_codec,
                                                 std::string_view audio_codec);
  // The same from tables read_mp4 gave of the file.
  static Result<std::unique_ptr<Mp4Reader>> from_tables(std::vector<Mp4Table> tables, int stream,
                                                        std::string_view video_codec,
                                                        std::string_view audio_codec);

  Result<std::vector<PkgFragment>> fragments(int from, int to) override;
  const std::vector<int64_t>& keyframes() const override { return keys_; }
  std::pair<int64_t, int64_t> scales() const override;
  // An avc1 picture (its SPS timed) with AAC-LC sound or none, both
  // starting where the file starts.
  Result<std::string> copied_init() const override;

  const Mp4Table& video() const { return v_; }
  const std::optional<Mp4Table>& audio() const { return a_; }

 private:
  Mp4Reader(Mp4Table v, std::optional<Mp4Table> a) : v_(std::move(v)), a_(std::move(a)) {}
  Status make_keys();
  std::vector<PkgSample> video_samples(size_t i, size_t j) const;

  Mp4Table v_;
  std::optional<Mp4Table> a_;
  std::vector<int64_t> keys_;
};

}  // namespace vc::playback

// The Matroska frame reader behind the packager: the head, tracks and Cues
// read once, then for each request the clusters walked from a cue just
// before the wanted keyframe to the keyframe after the last one wanted.
//
// Matroska stores only presentation times (segment ticks), so the reader
// makes the decode times a fragmented-MP4 track needs: the video's from its
// presentation times and its reordering depth (`delay`), the sound's as
// exact sample positions on the grid of its frames (`phase`). The video
// timescale served is the number of ticks a second, the sound's its sample
// rate.
//
// No frame table is kept and no frame byte is read: blocks are skipped after
// their headers and lace sizes. Every call of `fragments` opens its own
// source and reads it through its own 32 KiB cursor, so requests share the
// reader; only `sound_end` changes after opening, and only grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "playback/container/mkv_head.h"
#include "playback/container/mkv_init.h"
#include "playback/container/packager_reader.h"

namespace vc::playback {

// The codec name a play plan uses for a Matroska CodecID; "" for none.
std::string_view mkv_codec(std::string_view codec_id);

// A forward reader over a source that keeps a 32 KiB window: reads inside
// the window cost no system call, so a walk that skips frame bytes reads
// each stretch of the file at most once.
class MkvCursor final : public io::ReaderAt {
 public:
  static constexpr size_t kWindow = 32 * 1024;
  explicit MkvCursor(io::ReaderAt& src) : src_(src), buf_(kWindow, '\0') {}
  Result<size_t> read_at(int64_t offset, std::span<char> out) override;
  // How many times the source was read (for tests of the window).
  int64_t fills() const { return fills_; }

 private:
  io::ReaderAt& src_;
  std::string buf_;
  int64_t start_ = -1;
  size_t n_ = 0;
  int64_t fills_ = 0;
};

// One frame of a block as a cluster walk hands it on.
struct MkvFrame {
  int64_t track = 0;
  int64_t pts = 0;  // ticks: cluster time + the block's relative time − the track's shift
  int lace = 0;     // place in its block's lacing, from 0
  int laced = 0;    // frames of a laced block (2 or more); 0 when unlaced
  bool key = false;
  int64_t off = 0;
  uint32_t size = 0;
  int64_t dur = 0;  // a BlockGroup's BlockDuration, else 0
};

// The sizes of a block's frames from its flags byte, the lace header read
// at pos (moved past it) and the block's end offset.
Result<std::vector<int64_t>> mkv_lace_sizes(io::ReaderAt& r, uint8_t flags, int64_t& pos,
                                            int64_t end);

// A source for one walk: the bytes and how many there are.
struct MkvSource {
  std::unique_ptr<io::ReaderAt> r;
  int64_t size = 0;
};
using MkvOpener = std::function<Result<MkvSource>()>;

// Hands every frame of the video track and of sound (0 for none) from the
// cluster at offset on to visit until it answers false or the file ends.
// shift subtracts a track's CodecDelay in ticks.
using MkvVisit = std::function<bool(const MkvFrame&)>;
Status mkv_walk(io::ReaderAt& r, int64_t file_size, int64_t offset, int64_t video, int64_t sound,
                std::pair<int64_t, int64_t> shift, const MkvVisit& visit);

class MkvReader final : public PkgReader {
 public:
  // Opens the file, reads its head, probes its first frames and closes it.
  // stream is the sound stream the play copies, -1 when the sound is not
  // copied (audio_codec is then empty).
  static Result<std::unique_ptr<MkvReader>> open(const std::string& path, int stream,
                                                 std::string_view video_codec,
                                                 std::string_view audio_codec);
  // The same over any source; opener is called again by every request.
  static Result<std::unique_ptr<MkvReader>> read(MkvOpener opener, int stream,
                                                 std::string_view video_codec,
                                                 std::string_view audio_codec);

  Result<std::vector<PkgFragment>> fragments(int from, int to) override;
  const std::vector<int64_t>& keyframes() const override { return keys_; }
  std::pair<int64_t, int64_t> scales() const override { return {ticks_, rate_}; }
  // The reordering depth from the init's video edit: media time w on
  // timescale t, over one frame's duration.
  void use_delay(int64_t w, int64_t t) override;
  // H.264 with AAC-LC or no sound, as the file's head and first frames
  // describe them (mkv_init.h); refused otherwise.
  Result<std::string> copied_init() const override { return own_init_; }

  int delay() const { return delay_.load(); }
  int64_t phase() const { return phase_; }
  int64_t frame() const { return frame_; }
  int64_t last_dur() const { return last_dur_; }
  int64_t sound_end() const { return sound_end_.load(); }
  std::pair<int64_t, int64_t> shifts() const { return shift_; }
  // Sample positions whose time rounds to t ticks.
  std::pair<int64_t, int64_t> rounds(int64_t t) const;
  // The sample position of a sound block at t ticks on the frame grid.
  int64_t sound_at(int64_t t) const;

  // One video frame with its decode time.
  struct Video {
    MkvFrame f;
    int64_t dts = 0;
    bool known = false;
  };
  // Decode times of the frames ahead of the first known one.
  void first_times(std::vector<Video>& v) const;

 private:
  MkvReader() = default;
  Status probe(io::ReaderAt& r, int64_t size);
  struct Attempt {
    std::vector<PkgFragment> frags;
    bool retry = false;
  };
  Result<Attempt> fragments_from(io::ReaderAt& r, int64_t size, int from, int to, int back);
  std::vector<PkgFragment> split(const std::vector<Video>& v, size_t s, size_t e,
                                 const std::vector<PkgSample>& a, int from) const;

  MkvOpener opener_;
  int64_t ticks_ = 0;
  MkvTrack video_;
  MkvTrack audio_;
  std::vector<MkvCue> cues_;
  std::vector<int64_t> keys_;
  int64_t first_ = 0;
  std::atomic<int> delay_{0};
  int64_t rate_ = 0;
  int64_t frame_ = 0;
  int64_t phase_ = 0;
  int64_t last_dur_ = 0;
  std::pair<int64_t, int64_t> shift_{0, 0};  // video, sound
  std::atomic<int64_t> sound_end_{0};
  // What the probe saw of the first frames for the server's own init.
  struct Opening {
    int64_t picture = -1;  // the first video block's time
    int64_t sound = -1;    // the first sound block's
    bool sound_ahead = false;
    int delay = 0;
  } opening_;
  Result<std::string> own_init_;
};

}  // namespace vc::playback

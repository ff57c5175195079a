/*
 * Turns a Matroska file's clusters into fragments of samples, each starting at a keyframe, for one
 * picture track and at most one sound track. read() checks the head, fixes the clock, delays,
 * sound rate and cues, and then probes the opening frames, which needs all of those. Each later
 * fragments() call opens the source again and walks from an earlier cue; the walk hands frames to
 * a visitor, which gives them decode times and sample positions, and split() cuts the result. The
 * reordering depth and the point where sound ended are atomics shared between calls, so one call
 * can shape the walks of the next.
 */
#include "playback/container/mkv_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "growing/shared.h"

namespace vc::playback {

namespace {

constexpr int64_t kCluster = 0x1F43B675;
constexpr int64_t kTimestamp = 0xE7;
constexpr int64_t kSimpleBlock = 0xA3;
constexpr int64_t kBlockGroup = 0xA0;
constexpr int64_t kBlock = 0xA1;
constexpr int64_t kBlockDuration = 0x9B;
constexpr int64_t kReferenceBlock = 0xFB;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// Cluster and cue times beyond this (about 35 years of milliseconds at a
// nanosecond scale) are corrupt; keeping below it keeps every product of a
// time with a rate or a scale inside 128 bits and every sum inside 64.
constexpr int64_t kMaxTime = int64_t{1} << 52;
// The probe reads until it has this many keyframes and, with sound, kProbeSound sound blocks;
// kProbeVideo pictures end it in any case.
constexpr int kProbeKeys = 3;
constexpr size_t kProbeSound = 64;
constexpr size_t kProbeVideo = 2000;
// Bounds the reordering depth, and with it the sorted window that fragments_from keeps for every
// walk.
constexpr int kMaxDelay = 1024;

using Int128 = __int128;

Error mkv_error(std::string what) {
  return Error::invalid("mkv: " + std::move(what));
}

// Running out of bytes is how a walk normally finishes, so the walkers test for it before passing
// an error on.
bool is_end(const Error& e) {
  return e.is(io::kUnexpectedEof);
}

// IDs that stand beside a cluster, not inside one. Meeting one is how a cluster of unknown size is
// found to have ended.
bool top_level(int64_t id) {
  switch (id) {
    case kCluster:
    case 0x1C53BB6B:  // Cues
    case 0x1254C367:  // Tags
    case 0x1043A770:  // Chapters
    case 0x1941A469:  // Attachments
    case 0x114D9B74:  // SeekHead
    case 0x1549A966:  // Info
    case 0x1654AE6B:  // Tracks
      return true;
    default:
      return false;
  }
}

// C++ division cuts toward zero, which would round negative times the wrong way: -7 / 2 gives -3
// with a remainder, and the step down makes it -4.
Int128 floor_div(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

Int128 ceil_div(Int128 a, Int128 b) {
  return -floor_div(-a, b);
}

int64_t clamp64(Int128 v) {
  if (v > kMax) return kMax;
  if (v < kMin) return kMin;
  return static_cast<int64_t>(v);
}

// An unsigned element value of at most 8 bytes; longer ones read as 0.
Result<int64_t> read_uint(io::ReaderAt& r, const MkvElem& e) {
  // Empty elements and those of unknown size (negative here) also give 0, so the read below always
  // fits b.
  if (e.size <= 0 || e.size > 8) return int64_t{0};
  char b[8];
  TRY(io::read_full_at(r, e.data_start, std::span<char>(b, static_cast<size_t>(e.size))));
  return mkv_uint(std::string_view(b, static_cast<size_t>(e.size)));
}

Result<uint8_t> read_byte(io::ReaderAt& r, int64_t at) {
  char b = 0;
  TRY(io::read_full_at(r, at, std::span<char>(&b, 1)));
  return static_cast<uint8_t>(b);
}

// State of one walk. It holds references, so the reader and the visitor must outlive it. A sound
// of 0 or less means no sound track; shift is the codec delay in ticks, picture first, taken off
// every frame's time.
struct Walker {
  io::ReaderAt& r;
  int64_t file_size;
  int64_t video;
  int64_t sound;
  std::pair<int64_t, int64_t> shift;
  const MkvVisit& visit;

  // The frames of a SimpleBlock or Block, with its flags byte.
  Result<std::pair<std::vector<MkvFrame>, uint8_t>> block(const MkvElem& e, int64_t time) {
    // A block opens with its track number as a variable-length integer, then two bytes of time and
    // one of flags, which is why the payload starts at track.len + 3.
    auto track = TRY(read_vint(r, e.data_start, false));
    char head[3];
    TRY(io::read_full_at(r, e.data_start + track.len, std::span<char>(head, 3)));
    // The time is signed and relative to the cluster's, high byte first: FF FE is -2, a frame two
    // ticks before the cluster's time.
    auto rel = static_cast<int16_t>(
        static_cast<uint16_t>(static_cast<uint8_t>(head[0]) << 8 | static_cast<uint8_t>(head[1])));
    auto flags = static_cast<uint8_t>(head[2]);
    std::vector<MkvFrame> out;
    bool is_video = track.value == video;
    // Other tracks' blocks give no frames, and leave here before their lacing is read.
    if (!is_video && (sound <= 0 || track.value != sound)) return std::pair{std::move(out), flags};
    int64_t end = e.data_start + e.size;
    int64_t pos = e.data_start + track.len + 3;
    if (pos > end) return fail(mkv_error("lacing larger than its block"));
    // Moves pos past the lacing header to the first frame's byte; the offsets below count on from
    // there.
    auto sizes = TRY(mkv_lace_sizes(r, flags, pos, end));
    // All frames of a lace carry the block's one time; whoever takes them spaces them out by their
    // lace index.
    int64_t pts = time + rel - (is_video ? shift.first : shift.second);
    // 0 marks a block of a single frame, even one whose flags ask for lacing.
    int laced = sizes.size() >= 2 ? static_cast<int>(sizes.size()) : 0;
    out.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.push_back({.track = track.value,
                     .pts = pts,
                     .lace = static_cast<int>(i),
                     .laced = laced,
                     .off = pos,
                     .size = static_cast<uint32_t>(sizes[i])});
      pos += sizes[i];
    }
    return std::pair{std::move(out), flags};
  }

  // The duration and the reference may stand after the block itself, so the frames are kept back
  // and completed once the whole group is read.
  Result<std::vector<MkvFrame>> block_group(const MkvElem& g, int64_t time) {
    int64_t end = g.data_start + g.size;
    int64_t dur = 0;
    bool reference = false;
    std::vector<MkvFrame> frames;
    for (int64_t at = g.data_start; at < end;) {
      auto c = TRY(read_elem(r, at));
      if (c.size < 0) return fail(mkv_error("a block group's element of unknown size"));
      int64_t c_end = c.data_start + c.size;
      // Reported as the end of input, which walk() turns into a normal finish.
      if (c_end > file_size) return fail(io::kUnexpectedEof);
      if (c.id == kBlockDuration) {
        dur = TRY(read_uint(r, c));
      } else if (c.id == kReferenceBlock) {
        reference = true;
      } else if (c.id == kBlock) {
        auto got = TRY(block(c, time));
        frames.insert(frames.end(), got.first.begin(), got.first.end());
      }
      at = c_end;
    }
    // A group has no keyframe flag: a block that refers to no other is the keyframe.
    for (auto& f : frames) {
      f.key = !reference;
      f.dur = dur;
    }
    return frames;
  }

  // Where walk() goes on, and whether it does: go is false at the end of the data or when the
  // visitor has had enough.
  struct Next {
    int64_t at = 0;
    bool go = false;
  };

  Result<Next> cluster(const MkvElem& e) {
    bool known = e.size >= 0;
    int64_t end = known ? e.data_start + e.size : 0;
    // Block times count from the latest Timestamp element, so that element has to come before the
    // blocks it dates.
    int64_t time = 0;
    for (int64_t at = e.data_start;;) {
      if (known && at >= end) return Next{end, true};
      auto c = read_elem(r, at);
      if (!c) {
        if (is_end(c.error())) return Next{at, false};
        return fail(std::move(c).error());
      }
      // The element is not consumed: walk() reads it again from the same place, as the next
      // cluster or as something to skip.
      if (!known && top_level(c->id)) return Next{at, true};
      if (c->size < 0) return fail(mkv_error("a cluster's element of unknown size"));
      int64_t c_end = c->data_start + c->size;
      // A block cut off by the end of the file is not handed on: the walk
      // ends at the last complete one.
      if (c_end > file_size) return Next{at, false};
      std::vector<MkvFrame> frames;
      if (c->id == kSimpleBlock) {
        // Here the keyframe mark is the top bit of the flags byte, shared by every frame of a
        // lace.
        auto got = TRY(block(*c, time));
        frames = std::move(got.first);
        for (auto& f : frames) f.key = (got.second & 0x80) != 0;
      } else if (c->id == kBlockGroup) {
        frames = TRY(block_group(*c, time));
      } else if (c->id == kTimestamp) {
        time = TRY(read_uint(r, *c));
        // Checked before any block uses it, so that adding a block's relative time and taking off
        // the delay stays inside 64 bits.
        if (time < 0 || time > kMaxTime) return fail(mkv_error("a cluster's time out of range"));
      }
      for (const auto& f : frames) {
        if (!visit(f)) return Next{at, false};
      }
      at = c_end;
    }
  }

  // offset must be the start of an element beside the clusters. Elements other than clusters are
  // stepped over by their size.
  Status walk(int64_t offset) {
    for (int64_t at = offset;;) {
      auto e = read_elem(r, at);
      if (!e) {
        if (is_end(e.error())) return ok();
        return fail(std::move(e).error());
      }
      if (e->id == kCluster) {
        auto next = cluster(*e);
        if (!next) {
          if (is_end(next.error())) return ok();
          return fail(std::move(next).error());
        }
        if (!next->go) return ok();
        at = next->at;
        continue;
      }
      // Without a size there is no telling where the next element starts, so the walk ends here,
      // without an error.
      if (e->size < 0) return ok();
      at = e->data_start + e->size;
    }
  }
};

}  // namespace

// An ID not listed gives an empty name. AAC also matches with a profile after the slash, as in
// A_AAC/MPEG2/LC.
std::string_view mkv_codec(std::string_view id) {
  if (id == "V_MPEG4/ISO/AVC") return "h264";
  if (id == "V_MPEGH/ISO/HEVC") return "hevc";
  if (id == "A_AAC" || id.starts_with("A_AAC/")) return "aac";
  if (id == "A_AC3") return "ac3";
  if (id == "A_EAC3") return "eac3";
  return "";
}

// Serves small reads from one buffered window. A request not wholly inside it starts a new window
// at its own offset; one larger than the buffer goes straight to the source and leaves the window
// alone.
Result<size_t> MkvCursor::read_at(int64_t offset, std::span<char> out) {
  if (offset < 0) return fail(Error::invalid("mkv: a negative offset"));
  auto want = static_cast<int64_t>(out.size());
  auto have = static_cast<int64_t>(n_);
  if (start_ < 0 || offset < start_ || offset + want > start_ + have) {
    if (out.size() > buf_.size()) return src_.read_at(offset, out);
    // Whatever lies between is skipped, never read: the window starts anew.
    size_t n = 0;
    // The source may return less than asked, so it is read until the buffer is full or a read
    // gives nothing.
    while (n < buf_.size()) {
      size_t got = TRY(src_.read_at(offset + static_cast<int64_t>(n),
                                    std::span<char>(buf_.data() + n, buf_.size() - n)));
      if (got == 0) break;
      n += got;
    }
    ++fills_;
    start_ = offset;
    n_ = n;
    have = static_cast<int64_t>(n_);
  }
  int64_t from = offset - start_;
  // Near the end of the file the window can be shorter than the request: 16 bytes asked with 10
  // left returns 10, and 0 once past the end.
  size_t n = static_cast<size_t>(std::clamp<int64_t>(have - from, 0, want));
  std::memcpy(out.data(), buf_.data() + from, n);
  return n;
}

// Gives the sizes of a block's frames and leaves pos at the first frame's byte. The header stores
// the frame count less one and every size but the last, which is whatever remains.
Result<std::vector<int64_t>> mkv_lace_sizes(io::ReaderAt& r, uint8_t flags, int64_t& pos,
                                            int64_t end) {
  int lacing = (flags >> 1) & 3;
  auto too_large = [] { return fail(mkv_error("lacing larger than its block")); };
  if (lacing == 0) return std::vector<int64_t>{end - pos};
  if (pos >= end) return too_large();
  int c = TRY(read_byte(r, pos));
  ++pos;
  std::vector<int64_t> sizes;
  sizes.reserve(static_cast<size_t>(c) + 1);
  int64_t sum = 0;
  if (lacing == 2) {
    // The division's remainder falls to the last frame: 10 bytes in 3 frames give 3, 3 and 4.
    int64_t each = (end - pos) / (c + 1);
    sizes.assign(static_cast<size_t>(c), each);
    sum = each * c;
  } else {
    int64_t prev = 0;
    for (int i = 0; i < c; ++i) {
      int64_t size = 0;
      if (lacing == 1) {
        // Bytes add up until one is below 255: 255, 255, 30 is a size of 540.
        for (;;) {
          if (pos >= end) return too_large();
          uint8_t b = TRY(read_byte(r, pos));
          ++pos;
          size += b;
          if (b != 255) break;
        }
      } else {
        if (pos >= end) return too_large();
        auto v = TRY(read_vint(r, pos, false));
        pos += v.len;
        if (v.value < 0) return too_large();
        if (i == 0) {
          size = v.value;
        } else {
          // Sizes after the first are stored as differences, offset to be unsigned. One byte has a
          // bias of 63, so a stored 60 after a frame of 800 bytes means 797.
          int64_t bias = (int64_t{1} << (7 * v.len - 1)) - 1;
          size = prev + v.value - bias;
        }
        prev = size;
      }
      // Holding each size to the bytes left also keeps the sum of at most 255 of them far from
      // overflow.
      if (size < 0 || size > end - pos) return too_large();
      sum += size;
      sizes.push_back(size);
    }
  }
  int64_t last = end - pos - sum;
  if (pos > end || last < 0) return too_large();
  sizes.push_back(last);
  for (int64_t s : sizes) {
    if (s > std::numeric_limits<uint32_t>::max()) return too_large();
  }
  return sizes;
}

// The walk makes many tiny reads for element headers, so they go through a cursor of its own.
// Reaching the end of the data, or a visitor returning false, is success.
Status mkv_walk(io::ReaderAt& r, int64_t file_size, int64_t offset, int64_t video, int64_t sound,
                std::pair<int64_t, int64_t> shift, const MkvVisit& visit) {
  MkvCursor cur(r);
  Walker w{cur, file_size, video, sound, shift, visit};
  return w.walk(offset);
}

Result<std::unique_ptr<MkvReader>> MkvReader::open(const std::string& path, int stream,
                                                   std::string_view video_codec,
                                                   std::string_view audio_codec) {
  // The path is captured by value because the opener is kept and run again for each fragments()
  // call, which so sees the file's size at that time.
  MkvOpener opener = [path]() -> Result<MkvSource> {
    auto f = std::make_unique<growing::SharedFile>(TRY(growing::open_shared(path)));
    auto size = f->size();
    if (!size) return fail(std::move(size).error());
    return MkvSource{std::move(f), *size};
  };
  return read(std::move(opener), stream, video_codec, audio_codec);
}

Result<std::unique_ptr<MkvReader>> MkvReader::read(MkvOpener opener, int stream,
                                                   std::string_view video_codec,
                                                   std::string_view audio_codec) {
  auto src = TRY(opener());
  std::unique_ptr<MkvReader> m(new MkvReader());
  m->opener_ = std::move(opener);
  auto head = TRY(read_matroska_head(*src.r, true));
  int64_t scale = head.timestamp_scale();
  // Ticks must be a whole number a second: 1'000'000 ns gives 1000, while 3'000'000 ns is refused.
  if (kSecond % scale != 0) return fail(mkv_error(fmt::format("timestamps of {} ns", scale)));
  m->ticks_ = kSecond / scale;

  std::optional<MkvTrack> video, audio;
  int i = 0;
  // stream counts the tracks that pass this test, in file order, the picture included: after a
  // picture and a type 17 track, the sound is stream 2. Skipped entries do not advance the count.
  for (auto& t : head.track_entries()) {
    if ((t.typ != 1 && t.typ != 2 && t.typ != 17 && t.typ != 33) || t.codec.empty()) continue;
    if (t.typ == 1 && !video) {
      video = t;
    } else if (i == stream) {
      audio = t;
    }
    ++i;
  }
  // A negative stream asks for the picture alone, so audio may be empty from here on.
  if (!video || (stream >= 0 && (!audio || audio->typ != 2)))
    return fail(mkv_error(fmt::format("no video track, or stream {} is not sound", stream)));
  if (mkv_codec(video->codec) != video_codec ||
      (stream >= 0 && mkv_codec(audio->codec) != audio_codec))
    return fail(mkv_error(fmt::format("tracks of {} and {}, not {} and {}", video->codec,
                                      audio ? audio->codec : "", video_codec, audio_codec)));
  if (stream < 0) audio.reset();
  // Samples are described by offset and size in the file, so the stored bytes must be the frames
  // themselves.
  if (video->encoded || (audio && audio->encoded))
    return fail(mkv_error("compressed or encrypted frames"));
  // Both kinds of decoder record open with a version byte of 1.
  if (video->codec_private.empty() || video->codec_private[0] != 1)
    return fail(mkv_error("the video has no avcC or hvcC header"));
  // Times are worked out on the file's one clock; a scale of the track's own would put every one
  // of them off.
  if (video->scaled || (audio && audio->scaled))
    return fail(mkv_error("a track's times are scaled"));
  MkvCopiedPlay own{.ticks = m->ticks_,
                    .video = *video,
                    .avcc = std::string(video->codec_private),
                    .video_tags = head.track_tags(video->uid)};
  own.video.codec_private = {};
  if (audio) {
    own.sound = *audio;
    own.sound->codec_private = {};
    own.asc = std::string(audio->codec_private);
    own.sound_tags = head.track_tags(audio->uid);
  }
  // What was read of the head goes with it.
  video->codec_private = {};
  m->video_ = *video;
  if (audio) {
    audio->codec_private = {};
    m->audio_ = *audio;
  } else {
    m->audio_ = MkvTrack{};
  }
  // A delay of 6.5 ms on 1000 ticks a second becomes 7. Negative delays count as none.
  auto delay_ticks = [&](int64_t ns) {
    // Half up: ⌊(2 × delay × ticks + 1 s) ÷ 2 s⌋.
    Int128 t =
        floor_div(Int128{2} * std::max<int64_t>(ns, 0) * m->ticks_ + kSecond, Int128{2} * kSecond);
    return static_cast<int64_t>(std::min<Int128>(t, kMaxTime));
  };
  m->shift_ = {delay_ticks(m->video_.codec_delay), audio ? delay_ticks(m->audio_.codec_delay) : 0};
  if (audio) {
    double sf = audio->rate, osf = audio->out_rate;
    // Tested before the cast, since converting a NaN or a huge double to an integer is undefined;
    // a NaN fails these comparisons.
    bool sane = sf >= 1 && sf < 1e9 && osf < 1e9;
    int64_t rate = sane ? static_cast<int64_t>(sf) : 0;
    int64_t frame = 1536;
    if (audio_codec == "aac") {
      frame = 1024;
      // An output rate of twice the coded one doubles the samples a frame decodes to: 24000 Hz
      // played at 48000 gives frames of 2048 at 48000.
      if (sane && osf == 2 * sf) {
        rate = static_cast<int64_t>(osf);
        frame = 2048;
      }
    }
    // Sample positions are whole numbers, so a fractional rate is refused, as is an output rate
    // above the coded one in any case but the doubling above.
    if (rate < 1 || static_cast<double>(rate) != std::max(sf, osf))
      return fail(mkv_error(fmt::format("sound at {} Hz", sf)));
    m->rate_ = rate;
    m->frame_ = frame;
  }
  if (!head.cues) return fail(mkv_error("no Cues index"));
  m->cues_ = TRY(head.cue_points(m->video_.number));
  m->keys_.reserve(m->cues_.size());
  for (const auto& c : m->cues_) {
    if (c.time > kMaxTime) return fail(mkv_error("a cue's time out of range"));
    // In microseconds: cue time 40 at 1'000'000 ns a tick is 40'000.
    m->keys_.push_back(clamp64(Int128{scale} * c.time / 1000));
  }
  m->first_ = head.first_cluster >= 0 ? head.first_cluster : m->cues_.front().pos;
  // Needs first_, shift_, the clock and the sound's rate and frame size set above, and fills
  // opening_ for the lines below.
  TRY(m->probe(*src.r, src.size));
  own.first_picture = m->opening_.picture;
  own.first_sound = m->opening_.sound;
  own.sound_ahead = m->opening_.sound_ahead;
  own.delay = m->opening_.delay;
  // Kept as a result, not unwrapped: a refusal to write the init does not stop the file from being
  // read.
  m->own_init_ = matroska_copied_init(own);
  return m;
}

// The sample positions whose time could have been rounded to tick t, widened to whole samples. At
// 44100 Hz and 1000 ticks, tick 23 gives 992 to 1037, which holds 1024, the second AAC frame's
// start.
std::pair<int64_t, int64_t> MkvReader::rounds(int64_t t) const {
  Int128 lo = floor_div((Int128{2} * t - 1) * rate_, Int128{2} * ticks_);
  Int128 hi = ceil_div((Int128{2} * t + 1) * rate_, Int128{2} * ticks_);
  return {clamp64(lo), clamp64(hi)};
}

// Takes the frame start on the phase_ grid nearest to t, then holds it within what t can stand
// for. With phase 0 at 44100 Hz, tick 23 gives 1024; tick 30, off the grid after a gap, gives 1300
// and not 1024.
int64_t MkvReader::sound_at(int64_t t) const {
  auto [l, h] = rounds(t);
  Int128 k = floor_div(Int128{ticks_} * frame_ + 2 * (Int128{t} * rate_ - Int128{phase_} * ticks_),
                       Int128{2} * ticks_ * frame_);
  Int128 pos = phase_ + k * frame_;
  return clamp64(std::clamp<Int128>(pos, l, h));
}

// Learns from the opening frames what the head does not tell: the first times, the reordering
// depth, a duration for the last picture and the sound's phase.
Status MkvReader::probe(io::ReaderAt& r, int64_t size) {
  bool sound = audio_.number > 0;
  std::vector<int64_t> pts;
  std::vector<MkvFrame> blocks;
  int keys = 0;
  MkvVisit visit = [&](const MkvFrame& f) {
    if (f.track == video_.number) {
      if (pts.empty()) opening_.picture = f.pts;
      pts.push_back(f.pts);
      if (f.key) ++keys;
    } else if (opening_.sound < 0 && f.lace == 0) {
      opening_.sound = f.pts;
      opening_.sound_ahead = pts.empty();
    }
    // A block's time belongs to the first frame of its lace, so only that one can place the grid.
    if (f.track != video_.number && f.lace == 0 && blocks.size() < kProbeSound) {
      blocks.push_back(f);
    }
    return (keys < kProbeKeys || (sound && blocks.size() < kProbeSound)) &&
           pts.size() < kProbeVideo;
  };
  TRY(mkv_walk(r, size, first_, video_.number, sound ? audio_.number : 0, shift_, visit));
  if (pts.empty() || (sound && blocks.empty())) return fail(mkv_error("no frames"));

  // The reordering depth: how many earlier frames present later.
  int delay = delay_.load();
  // File order is decode order. Times 0, 160, 80, 40 give 2, because two frames decoded before the
  // one at 40 are shown after it.
  for (size_t j = 0; j < pts.size(); ++j) {
    int later = 0;
    for (size_t i = 0; i < j; ++i) later += pts[i] > pts[j] ? 1 : 0;
    delay = std::max(delay, later);
  }
  // Only the stored depth is capped; opening_ keeps the measured one, which the init compares with
  // the SPS.
  delay_.store(std::min(delay, kMaxDelay));
  opening_.delay = delay;

  last_dur_ = clamp64(Int128{video_.default_dur} * ticks_ / kSecond);
  // With no default duration, the median gap between pictures in presentation order stands in, so
  // a few odd gaps do not sway it.
  if (last_dur_ < 1 && pts.size() >= 2) {
    std::vector<int64_t> sorted = pts;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int64_t> diffs;
    for (size_t i = 1; i < sorted.size(); ++i) diffs.push_back(sorted[i] - sorted[i - 1]);
    std::sort(diffs.begin(), diffs.end());
    last_dur_ = diffs[diffs.size() / 2];
  }

  if (!sound) return ok();
  // The frame grid: each block's time rounds to its first sample, and the
  // blocks follow one another frame by frame until a gap.
  Int128 lo = kMin, hi = kMax;
  Int128 before = 0;  // sound frames ahead of the current block
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) {
      int64_t n = blocks[i - 1].laced < 2 ? 1 : blocks[i - 1].laced;
      Int128 span = Int128{blocks[i].pts} - blocks[i - 1].pts;
      // Frames between two block starts, to the nearest whole. A count other than what the
      // previous block held is a gap, and later blocks no longer speak for this grid.
      Int128 whole = floor_div(Int128{frame_} * ticks_ + 2 * Int128{rate_} * span,
                               Int128{2} * frame_ * ticks_);
      if (whole != n) break;
      before += n;
    }
    // Each block narrows where the grid can start. At 44100 Hz with frames of 1024, ticks 0 and 23
    // allow -23 to 23 and -32 to 13, leaving -23 to 13 and a phase of -5.
    auto [l, h] = rounds(blocks[i].pts);
    lo = std::max(lo, l - before * frame_);
    hi = std::min(hi, h - before * frame_);
  }
  // Blocks that agree on no start leave the first one to decide alone.
  if (lo > hi) std::tie(lo, hi) = rounds(blocks[0].pts);
  phase_ = clamp64(floor_div(lo + hi, 2));
  return ok();
}

// Replaces the probed depth by w / t seconds counted in frames: 80 / 1000 with frames of 40 ms is
// 2. When no frame duration is known, the probed depth stays.
void MkvReader::use_delay(int64_t w, int64_t t) {
  double x = static_cast<double>(video_.default_dur) / 1e9;
  if (x <= 0 && last_dur_ > 0) x = static_cast<double>(last_dur_) / static_cast<double>(ticks_);
  if (x <= 0 || t <= 0 || w < 0) return;
  double d = std::round(static_cast<double>(w) / static_cast<double>(t) / x);
  delay_.store(static_cast<int>(std::clamp<double>(d, 0, kMaxDelay)));
}

// Gives decode times to the frames at the front, seen before the reordering window was full, by
// mirroring the first presentation times around the earliest. With depth 2 and times 0, 40, 80,
// the first two get -80 and -40, and the third already has 0.
void MkvReader::first_times(std::vector<Video>& v) const {
  size_t n = 0;
  while (n < v.size() && !v[n].known) ++n;
  if (n == 0) return;
  auto delay = static_cast<size_t>(delay_.load());
  size_t count = std::min(v.size(), 4 * (delay + 1));
  std::vector<int64_t> s;
  s.reserve(count);
  for (size_t i = 0; i < count; ++i) s.push_back(v[i].f.pts);
  std::sort(s.begin(), s.end());
  size_t a = std::min(delay + 1, count);
  for (size_t k = 0; k < n; ++k) {
    size_t at = std::min(a - 1, k <= delay ? delay - k : 0);
    v[k].dts = 2 * s[0] - s[at];
    v[k].known = true;
  }
}

// Cuts v from s to e at every keyframe. v may run on past e: the frame there supplies the last
// duration and the next fragment's start.
std::vector<PkgFragment> MkvReader::split(const std::vector<Video>& v, size_t s, size_t e,
                                          const std::vector<PkgSample>& a, int from) const {
  std::vector<PkgFragment> out;
  size_t ai = 0;
  uint32_t i = 0;
  for (size_t j = s; j < e; ++i) {
    size_t k = j + 1;
    while (k < e && !v[k].f.key) ++k;
    PkgFragment frag;
    frag.seq = static_cast<uint32_t>(from) + i + 1;
    // No frame after this one means the walk reached the end of the file.
    frag.last = k == v.size();
    if (!frag.last) frag.next = v[k].dts;
    frag.video.reserve(k - j);
    for (size_t l = j; l < k; ++l) {
      // Durations are gaps between decode times, so they add up exactly to the next fragment's
      // start; the file's final frame uses its own duration or the probed one.
      int64_t dur = l + 1 < v.size()  ? v[l + 1].dts - v[l].dts
                    : v[l].f.dur >= 1 ? v[l].f.dur
                                      : last_dur_;
      frag.video.push_back({.dts = v[l].dts,
                            .dur = dur,
                            .cto = v[l].f.pts - v[l].dts,
                            .size = v[l].f.size,
                            .off = v[l].f.off,
                            .sync = v[l].f.key});
    }
    // Sound samples from this fragment's first decode time to the next's;
    // the file's first fragment also takes every sample before it.
    bool skip_early = j > s || from > 0;
    for (; ai < a.size(); ++ai) {
      // Sound counts in samples and pictures in ticks; multiplying across compares them without
      // rounding. Sample 48000 at 48000 Hz equals tick 1000 at 1000 a second.
      Int128 at = Int128{a[ai].dts} * ticks_;
      if (skip_early && at < Int128{v[j].dts} * rate_) continue;
      // ai stays on this sample, so the next fragment starts with it and none is taken twice.
      if (k < v.size() && at >= Int128{v[k].dts} * rate_) break;
      PkgSample smp = a[ai];
      smp.dur = ai + 1 < a.size() ? a[ai + 1].dts - a[ai].dts : frame_;
      frag.audio.push_back(smp);
    }
    out.push_back(std::move(frag));
    j = k;
  }
  return out;
}

// One try at the fragments from cue from up to cue to, walking from back cues earlier. It asks for
// a retry when that start was too late to settle the first keyframe's decode time.
Result<MkvReader::Attempt> MkvReader::fragments_from(io::ReaderAt& r, int64_t size, int from,
                                                     int to, int back) {
  auto n = static_cast<int>(cues_.size());
  int64_t start = from == 0 ? first_ : cues_[static_cast<size_t>(from - back)].pos;
  int64_t end_time = to < n ? cues_[static_cast<size_t>(to)].time : kMax;
  int64_t start_time = cues_[static_cast<size_t>(from)].time;
  int64_t stop = kMax;
  bool long_stop = false;
  // Bounds the wait for sound past the end keyframe, which may never come. Once sound is known to
  // have ended earlier, 2 seconds are allowed instead of 30. The test also keeps the sums from
  // overflowing and leaves a walk to the file's end unbounded.
  if (end_time < kMax - 30 * ticks_) {
    int64_t ended = sound_end_.load();
    if (ended > 0 && ended < end_time) {
      stop = end_time + 2 * ticks_;
    } else {
      stop = end_time + 30 * ticks_;
      long_stop = true;
    }
  }
  bool sound = audio_.number > 0;
  // Read once, so the window keeps its size even if use_delay changes the depth during the walk.
  auto delay = static_cast<size_t>(delay_.load());
  std::vector<Video> frames;
  std::vector<int64_t> window;  // the latest delay + 1 presentation times, sorted
  window.reserve(delay + 2);
  int64_t s_at = -1, e_at = -1;
  std::vector<PkgSample> samples;
  int64_t latest_sound = kMin;
  bool sound_done = !sound;
  bool laced_video = false;
  MkvVisit visit = [&](const MkvFrame& f) {
    if (f.track == video_.number) {
      if (f.laced > 0) {
        // The visitor can only stop the walk; the flag lets the error be raised after it.
        laced_video = true;
        return false;
      }
      // Once full, the window's smallest time is the frame's decode time. With depth 1, times 0,
      // 120, 40, 80 give unknown, 0, 40, 80: rising, and not later than each frame's own time.
      window.insert(std::upper_bound(window.begin(), window.end(), f.pts), f.pts);
      if (window.size() > delay + 1) window.erase(window.begin());
      Video v{.f = f};
      if (window.size() == delay + 1) {
        v.dts = window.front();
        v.known = true;
      }
      auto here = static_cast<int64_t>(frames.size());
      // The cue's time must match a keyframe exactly, and the end is looked for only after the
      // start.
      if (f.key && f.pts == start_time && s_at < 0) s_at = here;
      if (f.key && f.pts == end_time && s_at >= 0 && e_at < 0) e_at = here;
      frames.push_back(v);
    } else {
      int64_t c = clamp64(Int128{sound_at(f.pts)} + Int128{f.lace} * frame_);
      latest_sound = std::max(latest_sound, f.pts);
      // Sound is complete once a sample at or past the end keyframe's decode time arrives; that
      // sample also gives the one before it its duration.
      if (e_at >= 0 && Int128{c} * ticks_ >= Int128{frames[static_cast<size_t>(e_at)].dts} * rate_)
        sound_done = true;
      samples.push_back({.dts = c, .size = f.size, .off = f.off, .sync = true});
    }
    return !(e_at >= 0 && sound_done) && f.pts < stop;
  };
  TRY(mkv_walk(r, size, start, video_.number, sound ? audio_.number : 0, shift_, visit));
  if (laced_video) return fail(mkv_error("laced video"));
  if (e_at >= 0 && !sound_done && long_stop) {
    // The sound ended before this keyframe: later walks stop 2 s past theirs.
    int64_t want = std::max(latest_sound, start_time) + 1;
    // Raises the shared mark and never lowers it, even when another walk updates it at the same
    // time.
    int64_t have = sound_end_.load();
    while (have < want && !sound_end_.compare_exchange_weak(have, want)) {
    }
  }
  if (s_at < 0 || (to < n && e_at < 0))
    return fail(mkv_error(fmt::format("keyframe {} or {} is not where the Cues say", from, to)));
  // Away from the file's start, an unknown decode time means too few earlier frames were read. At
  // the very start there are none to read, and first_times fills them in.
  if (!frames[static_cast<size_t>(s_at)].known && start != first_) return Attempt{{}, true};
  first_times(frames);
  size_t e = e_at >= 0 ? static_cast<size_t>(e_at) : frames.size();
  return Attempt{split(frames, static_cast<size_t>(s_at), e, samples, from), false};
}

// from is included and to is not; to equal to the number of cues reads to the end of the file.
Result<std::vector<PkgFragment>> MkvReader::fragments(int from, int to) {
  auto n = static_cast<int>(cues_.size());
  if (from < 0 || from >= to || to > n)
    return fail(mkv_error(fmt::format("no keyframes {} to {} among {}", from, to, n)));
  auto src = TRY(opener_());
  // Each retry starts one cue earlier: for cue 3 the walks start at cues 2, 1 and 0. Cue 0 gets a
  // single try, from the first cluster.
  for (int back = 1; back <= std::max(from, 1); ++back) {
    auto got = TRY(fragments_from(*src.r, src.size, from, to, back));
    if (!got.retry) return std::move(got.frags);
  }
  // Every cue back to the first left the keyframe's decode time open: the
  // runs serve this segment rather than an empty one.
  return fail(Error(kErrPackagerCantServe)
                  .with_message(fmt::format("mkv: no decode time for keyframe {}", from)));
}

}  // namespace vc::playback

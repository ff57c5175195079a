// The signal layer of segment detection: one audio window of a file decoded
// into low-rate mono samples, the samples turned into 32-bit fingerprint
// words and a list of quiet moments, and the longest stretch over which two
// fingerprints agree. Everything is a pure function of its input except the
// decoder, which runs FFmpeg.
//
// The representation is fixed (cached fingerprints depend on it): signed
// 16-bit mono at 5512 Hz; frames of 2048 samples every 172 samples; one word
// per frame from the second on, its bits the changes of the energy
// differences of 33 log-spaced bands between 300 and 2000 Hz.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::segments {

inline constexpr int kSampleRate = 5512;
inline constexpr size_t kFrameSize = 2048;
inline constexpr size_t kHop = 172;
inline constexpr size_t kSilenceBlock = 275;
inline constexpr int kSilenceRun = 7;  // quiet blocks in a row that make a silence

// FFmpeg could not be run at all (not there, not executable, out of
// descriptors): no file will decode, so a whole pass stops. Every other
// decode failure is the file's.
inline const Sentinel kCouldNotRunFfmpeg{ErrorKind::Unavailable, "could not run ffmpeg"};

// Decodes windows of audio with FFmpeg.
struct Decoder {
  std::string ffmpeg;  // empty: "ffmpeg"
  bool nice = false;   // below-normal priority

  // The window [start, start + length) of the container's audio stream
  // `stream_index`, as samples. Bounded by 300 s on top of ctx. An error
  // that is kCouldNotRunFfmpeg (err.is) means FFmpeg did not run on the file.
  Result<std::vector<int16_t>> pcm(const Context& ctx, const std::string& path,
                                   int64_t stream_index, int64_t start_ms, int64_t length_ms) const;
  // The arguments pcm gives FFmpeg.
  static std::vector<std::string> pcm_args(const std::string& path, int64_t stream_index,
                                           int64_t start_ms, int64_t length_ms);
};

// FFmpeg's raw output as samples: little-endian, an odd last byte dropped.
std::vector<int16_t> samples_of(std::string_view bytes);

// ⌊(N − 2048)/172⌋ words for N samples; none below 2220. Safe to call from
// any number of threads at once.
std::vector<uint32_t> fingerprint(std::span<const int16_t> samples);

// The 34 FFT bin edges of the 33 bands (111, 118, … 702, 743).
std::span<const int> band_edges();

// Millisecond offsets from the window start of every quiet run of at least
// seven 275-sample blocks, each once, ascending.
std::vector<int64_t> silences(std::span<const int16_t> samples);

// Two equally long stretches of fingerprints a and b that agree; word
// indexes, ends exclusive. b_start − a_start is the alignment offset.
struct Match {
  size_t a_start = 0, a_end = 0;
  size_t b_start = 0, b_end = 0;
  size_t hits = 0;  // close word pairs inside the stretch
  size_t len() const { return a_end - a_start; }
  bool operator==(const Match&) const = default;
};

// Words that differ in at most this many bits are close.
inline constexpr int kMaxCloseBits = 11;

// The longest stretch of at least `minimum` words over which a and b agree
// at one alignment; ties keep the lowest offset and, within it, the
// earliest stretch. None when no stretch is long enough.
std::optional<Match> longest_match(std::span<const uint32_t> a, std::span<const uint32_t> b,
                                   size_t minimum);

// The centre of analysis frame x in ms from the window start; the words
// [s, e) of a match run from frame_time(s + 1) to frame_time(e).
int64_t frame_time(int64_t frame);

}  // namespace vc::segments

// What a live session learns of its source before it chooses an output: the
// codecs, size, scan, HDR type, captions, first sound and bit rate of a
// tuner's MPEG-TS stream, read by ffprobe from a sample of the stream.
//
// The sample is untrusted broadcast data: it only reaches ffprobe, a child
// process whose output is bounded, and the JSON it prints is read for the
// fields below only. Every failure is the one kErrSourceUnknown; callers then
// choose an output without the properties.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "livetv/json_keys.h"

namespace vc::livetv {

inline const Sentinel kErrSourceUnknown{ErrorKind::Invalid, "live source properties are unknown"};

// The properties of a live source.
struct SourceInfo {
  std::string video_codec;  // ffprobe's codec name of the video stream
  std::string audio_codec;  // of the first audio stream
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;  // bit/s: the largest of ffprobe's figures and the measured rate
  int64_t audio_channels = 0;
  std::string audio_layout;  // ffprobe's channel layout name
  bool audio_present = false;
  bool interlaced = false;
  bool scan_known = false;  // interlaced or progressive is known
  // "", "hdr10", "hlg" or "unknown" (a picture deeper than 8 bits whose
  // transfer is missing or not one known to be SDR)
  std::string hdr_type;
  int64_t generation = 0;  // the capture generation; 0 here
  bool square_pixels = false;
  std::string audio_language;  // trimmed, lower case
  bool captions = false;
  bool captions_known = false;  // captions was measured
  int64_t bit_depth = 0;        // of the picture's samples, from its pixel format; 0 unknown
  bool operator==(const SourceInfo&) const = default;
};
BOOST_DESCRIBE_STRUCT(SourceInfo, (),
                      (video_codec, audio_codec, width, height, bitrate, audio_channels,
                       audio_layout, audio_present, interlaced, scan_known, hdr_type, generation,
                       square_pixels, audio_language, captions, captions_known, bit_depth))

// The picture's bits per sample as ffprobe's pixel format names them (12 or
// 10 where the name says, else 8); 0 for no name.
int64_t pixel_depth(std::string_view pix_fmt);
// Whether an ffprobe transfer name is an SDR transfer (BT.709, SMPTE 170M,
// BT.470, BT.2020's own and their kin); missing and unrecognised names are not.
bool sdr_transfer(std::string_view transfer);

inline constexpr size_t kMinSample = 12'032;     // 64 transport packets
inline constexpr size_t kMaxSample = 2'097'152;  // what ffprobe is told to read
inline constexpr size_t kLookAhead = 262'144;    // the tuner sample
// A live session's sample of its tuner also spans this much of the
// broadcast (a tuner sends in real time): at 8 Mbit/s the look-ahead is a
// quarter of a second, which may hold no sequence header of a picture
// group a second long, nor a whole sound frame the mux sends late.
inline constexpr Duration kLookAheadSpan = std::chrono::milliseconds(1200);
inline constexpr size_t kMaxProbeOutput = 65'536;
inline constexpr Duration kInspectBudget = std::chrono::seconds(3);

// Inspects a sample with ffprobe (empty path: "ffprobe") within the budget
// (3 s); the measured rate (0 when none) joins ffprobe's figures. An ffprobe
// that refused "-analyze_frames" once is asked without it from then on.
Result<SourceInfo> inspect_sample(const Context& ctx, const std::string& ffprobe,
                                  std::string_view sample, int64_t measured_bps,
                                  Duration budget = kInspectBudget);

// The first bytes of the stream for inspection and the pace they came at
// (0 when the span is too short or too long to tell).
struct Sample {
  std::string bytes;
  int64_t bps = 0;
};

// Reads the look-ahead and on until kLookAheadSpan has passed since the
// first bytes came, at most kMaxSample (fewer at the stream's end): a live
// session's sample of its own tuner.
Result<Sample> read_sample(io::Reader& in);

struct ProbeOutput {
  std::string json;
  bool captions = false;  // the run asked for the captions measure
};
// One ffprobe run over the sample on standard input.
Result<ProbeOutput> inspect(const Context& ctx, const std::string& ffprobe, std::string_view sample,
                            bool captions);

// Base-10 text as bit/s: unreadable, negative or above 10^12 gives 0.
int64_t bitrate(std::string_view text);

// The sample's own rate from the program clock references of its first PCR
// PID: bytes between the first and last PCR over their span (at least 40 ms).
// 0 when the sample has no such span, or a clock wraps or jumps.
int64_t pcr_bitrate(std::string_view sample);

// A tuner stream that can inspect itself: a look at its next bytes serves
// as the sample without consuming them, so the encoder later reads every
// byte. Not safe for concurrent use.
class InspectingReader final : public io::Reader {
 public:
  explicit InspectingReader(std::unique_ptr<io::Reader> body, Clock& clock = system_clock());

  Result<size_t> read(std::span<char> buf) override;
  // Ends the stream: later reads fail.
  void close();
  // Looks at the next 262,144 bytes (fewer when the stream ends or fails
  // first) and inspects them; the look's pace counts as the measured rate
  // when it took 0.5 to 3 s.
  Result<SourceInfo> inspect(const Context& ctx, const std::string& ffprobe);

  // Fills the buffer to at least n bytes unless the stream ends or fails.
  std::string_view peek(size_t n);

 private:
  std::unique_ptr<io::Reader> body_;
  Clock& clock_;
  std::string buf_;  // looked at, not yet read
  size_t pos_ = 0;   // first unread byte of buf_
  std::optional<Error> failed_;
  bool ended_ = false;
  bool closed_ = false;
};

}  // namespace vc::livetv

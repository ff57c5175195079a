/*
 * Maps an encoder name to the FFmpeg arguments that set its rate and profile, from one constant
 * table. Lookups scan it in order and hand out pointers into it, valid as long as the program
 * runs; a name without a row gets a fallback that differs by function. encoder_args fills in a
 * missing bitrate, derives the buffer size and calls the row's function.
 */
#include "playback/commands/encoders.h"

#include <array>

namespace vc::playback {
namespace {

using Args = std::vector<std::string>;
using S = const std::string&;

constexpr std::array<EncoderRow, 13> kTable = {{
    {"libx264", "software", "h264",
     [](S r, S b, S) -> Args {
       // The rate is a cap here, not a target: -crf 22 sets the quality and -maxrate with -bufsize
       // limits it. args() finds -profile:v and overwrites the word after it with high10 for
       // 10-bit H.264, so the flag and its value must stay adjacent.
       return {"-preset", "veryfast", "-crf", "22",         "-maxrate",
               r,         "-bufsize", b,      "-profile:v", "high"};
     }},
    {"h264_videotoolbox", "videotoolbox", "h264",
     [](S r, S b, S) -> Args {
       return {"-b:v", r, "-maxrate", r, "-bufsize", b, "-profile:v", "high", "-realtime", "true"};
     }},
    {"hevc_videotoolbox", "videotoolbox", "hevc",
     [](S r, S b, S p) -> Args {
       // The HEVC rows, unlike the H.264 ones, pass the profile on (main or main10) and tag the
       // stream hvc1.
       return {"-b:v",       r, "-maxrate", r,      "-bufsize",  b,
               "-profile:v", p, "-tag:v",   "hvc1", "-realtime", "true"};
     }},
    {"h264_nvenc", "nvenc", "h264",
     [](S r, S b, S) -> Args {
       return {"-preset",  "p4", "-rc",      "vbr", "-b:v",       r,
               "-maxrate", r,    "-bufsize", b,     "-profile:v", "high"};
     }},
    {"hevc_nvenc", "nvenc", "hevc",
     [](S r, S b, S p) -> Args {
       return {"-preset", "p4",       "-rc", "vbr",        "-b:v", r,        "-maxrate",
               r,         "-bufsize", b,     "-profile:v", p,      "-tag:v", "hvc1"};
     }},
    {"h264_qsv", "qsv", "h264",
     [](S r, S b, S) -> Args {
       return {"-preset", "veryfast", "-b:v", r, "-maxrate", r, "-bufsize", b};
     }},
    {"hevc_qsv", "qsv", "hevc",
     [](S r, S b, S p) -> Args {
       return {"-preset",  "veryfast", "-b:v",       r, "-maxrate", r,
               "-bufsize", b,          "-profile:v", p, "-tag:v",   "hvc1"};
     }},
    {"h264_vaapi", "vaapi", "h264",
     [](S r, S b, S) -> Args { return {"-b:v", r, "-maxrate", r, "-bufsize", b}; }},
    {"hevc_vaapi", "vaapi", "hevc",
     [](S r, S b, S p) -> Args {
       return {"-b:v", r, "-maxrate", r, "-bufsize", b, "-profile:v", p, "-tag:v", "hvc1"};
     }},
    {"h264_amf", "amf", "h264",
     [](S r, S b, S) -> Args {
       return {"-usage", "transcoding", "-quality", "speed",    "-rc", "vbr_peak",   "-b:v",
               r,        "-maxrate",    r,          "-bufsize", b,     "-profile:v", "high"};
     }},
    {"hevc_amf", "amf", "hevc",
     [](S r, S b, S p) -> Args {
       return {"-usage", "transcoding", "-quality", "speed",    "-rc", "vbr_peak",   "-b:v",
               r,        "-maxrate",    r,          "-bufsize", b,     "-profile:v", p,
               "-tag:v", "hvc1"};
     }},
    {"h264_rkmpp", "rkmpp", "h264",
     [](S r, S b, S) -> Args {
       return {"-rc_mode", "VBR", "-b:v", r, "-maxrate", r, "-bufsize", b, "-profile:v", "high"};
     }},
    {"hevc_rkmpp", "rkmpp", "hevc",
     [](S r, S b, S p) -> Args {
       return {"-rc_mode", "VBR", "-b:v",       r, "-maxrate", r,
               "-bufsize", b,     "-profile:v", p, "-tag:v",   "hvc1"};
     }},
}};

}  // namespace

std::span<const EncoderRow> encoder_table() {
  return kTable;
}

const EncoderRow* find_encoder(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

// Null when the pair has no row: "software" with "hevc", for one.
const EncoderRow* encoder_on(std::string_view accel, std::string_view codec) {
  for (const auto& row : kTable)
    if (row.accel == accel && row.codec == codec) return &row;
  return nullptr;
}

std::string_view hwaccel_of(std::string_view encoder) {
  if (const auto* row = find_encoder(encoder)) return row->accel;
  for (const auto& row : kTable) {
    if (row.accel == "software") continue;
    // The strict size test keeps the index in range, and the underscore stops a name that merely
    // ends in the same letters from matching. For "av1_vaapi", 9 - 5 - 1 = 3 is the underscore.
    if (encoder.size() > row.accel.size() && encoder.ends_with(row.accel) &&
        encoder[encoder.size() - row.accel.size() - 1] == '_')
      return row.accel;
  }
  return "software";
}

std::vector<std::string> h264_rate_args(std::string_view encoder, int64_t rate) {
  const auto* row = find_encoder(encoder);
  if (!row || row->codec != "h264") return {};
  // The rate is used as given; the defaults by height in encoder_args do not apply here. A rate of
  // 4000000 gives a buffer of 8000000.
  return row->rate_args(std::to_string(rate), std::to_string(rate * 2), "high");
}

std::vector<std::string> encoder_args(std::string_view encoder, int64_t bitrate, int64_t height,
                                      bool ten_bit) {
  if (bitrate <= 0) {
    // args() passes the larger of the height and 9/16 of the width, so a wide 1920x800 picture
    // counts as 1080 and gets 8,000,000, not the 4,000,000 its own 800 would give.
    if (height >= 2000)
      bitrate = 20'000'000;
    else if (height >= 1000)
      bitrate = 8'000'000;
    else if (height >= 700)
      bitrate = 4'000'000;
    else
      bitrate = 2'000'000;
  }
  const auto* row = find_encoder(encoder);
  // Encoders such as libx265 have no row and get the rate alone, with no cap or buffer; args()
  // adds libx265's other options itself.
  if (!row) return {"-b:v", std::to_string(bitrate)};
  return row->rate_args(std::to_string(bitrate), std::to_string(bitrate * 2),
                        ten_bit ? "main10" : "main");
}

}  // namespace vc::playback

// The video encoders the server can use: the software H.264 encoder and the
// H.264 and HEVC encoders of six hardware APIs, each with its rate-control
// and profile arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vc::playback {

struct EncoderRow {
  std::string_view name;
  std::string_view accel;  // "software", "videotoolbox", "nvenc", "qsv", "vaapi", "amf", "rkmpp"
  std::string_view codec;  // "h264" or "hevc"
  // Rate, buffer size (twice the rate) in decimal bits per second and the
  // profile; H.264 rows ignore the profile.
  std::vector<std::string> (*rate_args)(const std::string& rate, const std::string& bufsize,
                                        const std::string& profile);
};

// In table order, which decides every "first row" choice.
std::span<const EncoderRow> encoder_table();
const EncoderRow* find_encoder(std::string_view name);
// The first row of an API and codec.
const EncoderRow* encoder_on(std::string_view accel, std::string_view codec);
// The API of an encoder; names outside the table ending "_<api>" belong to
// that API ("av1_vaapi" is "vaapi"); else "software".
std::string_view hwaccel_of(std::string_view encoder);
// Rate arguments of an H.264 row at a rate; empty for other names.
std::vector<std::string> h264_rate_args(std::string_view encoder, int64_t rate);
// A transcode's rate arguments: 0 or less takes the default for the height.
std::vector<std::string> encoder_args(std::string_view encoder, int64_t bitrate, int64_t height,
                                      bool ten_bit);

}  // namespace vc::playback

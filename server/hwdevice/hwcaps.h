// What the server's FFmpeg and GPUs can do: the one capabilities record that
// decisions, commands and the API read, and the result of each probe step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "hwdevice/json_keys.h"

namespace vc::hwdevice {

// Which filters the effects need the server's FFmpeg lacks; the zero value
// (also what a record without the key reads as) means all are present.
struct AudioFilters {
  bool no_dialogue_enhance = false;
  bool no_compressor = false;
  bool no_limiter = false;

  static constexpr json::FieldOption json_options[] = {
      {"no_dialogue_enhance", json::kOmitEmpty},
      {"no_compressor", json::kOmitEmpty},
      {"no_limiter", json::kOmitEmpty},
  };
  bool operator==(const AudioFilters&) const = default;
};
BOOST_DESCRIBE_STRUCT(AudioFilters, (), (no_dialogue_enhance, no_compressor, no_limiter))

// Reads FFmpeg's "-filters" listing.
AudioFilters audio_filters_from(std::string_view filter_list);

// One probe step, passed or failed.
struct HardwareDiagnostic {
  std::string encoder;  // an encoder name, or "ffmpeg" for its own listings
  std::string stage;
  bool ok = false;
  std::optional<int64_t> device;
  std::string detail;  // masked and cut by the probe
  double fps = 0;

  static constexpr json::FieldOption json_options[] = {
      {"device", json::kOmitEmpty},
      {"detail", json::kOmitEmpty},
      {"fps", json::kOmitEmpty},
  };
  bool operator==(const HardwareDiagnostic&) const = default;
};
BOOST_DESCRIBE_STRUCT(HardwareDiagnostic, (), (encoder, stage, ok, device, detail, fps))

struct Capabilities {
  std::string ffmpeg;
  std::vector<std::string> encoders;
  std::string encoder;  // the H.264 encoder transcodes use
  std::string hevc_encoder;
  std::string hwaccel;
  int64_t max_height = 0;
  double speed4k = 0;
  std::optional<int64_t> device;  // -1 (none) is handed out as absent
  bool gpu_filters = false;
  bool tone_map = false;
  bool libass = false;
  bool overlay = false;
  Time detected;  // zero when the record did not come from a detection
  std::string hardware_unreachable;
  bool dovi_tone_map = false;

  // Not in the record's JSON; the capabilities file keeps them beside it.
  std::vector<HardwareDiagnostic> diagnostics;
  bool zscale = false;          // zscale and tonemap filters: HDR to SDR on the processor
  bool gpu_tone_map = false;    // the GPU chain of hwaccel tone-maps
  bool dovi_strip = false;      // dovi_rpu bitstream filter present
  bool ten_bit_on_cpu = false;  // 10-bit HDR output is decoded and filtered on the processor
  AudioFilters audio;
  double speed1080 = 0;  // 1080p benchmark; libx264's speed with hwaccel "software"

  bool cpu_tone_map() const { return zscale; }
  const AudioFilters& audio_filters() const { return audio; }

  static constexpr json::FieldOption json_options[] = {
      {"hevc_encoder", json::kOmitEmpty},
      {"speed4k", json::kOmitEmpty},
      {"device", json::kOmitEmpty},
      {"hardware_unreachable", json::kOmitEmpty},
  };
  bool operator==(const Capabilities&) const = default;
};
BOOST_DESCRIBE_STRUCT(Capabilities, (),
                      (ffmpeg, encoders, encoder, hevc_encoder, hwaccel, max_height, speed4k,
                       device, gpu_filters, tone_map, libass, overlay, detected,
                       hardware_unreachable, dovi_tone_map))

// The software defaults for an FFmpeg path: libx264, 1080 lines, nothing else.
Capabilities default_caps(std::string ffmpeg);

}  // namespace vc::hwdevice

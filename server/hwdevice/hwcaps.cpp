/*
 * Builds the software-only capabilities and works out from a filter listing which audio filters
 * are missing.
 */
#include "hwdevice/hwcaps.h"

#include <fmt/format.h>

namespace vc::hwdevice {

Capabilities default_caps(std::string ffmpeg) {
  Capabilities caps;
  caps.ffmpeg = std::move(ffmpeg);
  caps.encoder = "libx264";
  caps.hwaccel = "software";
  caps.max_height = 1080;
  return caps;
}

AudioFilters audio_filters_from(std::string_view filter_list) {
  auto has = [&](std::string_view name) {
    // The spaces on both sides demand a whole word, so "dialoguenhancer" does not count as
    // dialoguenhance.
    return filter_list.find(fmt::format(" {} ", name)) != std::string_view::npos;
  };
  return AudioFilters{
      .no_dialogue_enhance = !has("dialoguenhance"),
      .no_compressor = !has("acompressor"),
      .no_limiter = !has("alimiter"),
  };
}

}  // namespace vc::hwdevice

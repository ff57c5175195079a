/*
 * Fills in the capability record for software encoding with libx264 up to height 1080.
 */
#include "playback/hwcaps.h"

namespace vc::playback {

Capabilities default_caps(std::string ffmpeg) {
  Capabilities caps;
  caps.ffmpeg = std::move(ffmpeg);
  caps.encoder = "libx264";
  caps.hwaccel = "software";
  caps.max_height = 1080;
  return caps;
}

}  // namespace vc::playback

/*
 * Fails each request for the transcoder's capabilities with the same unavailable error.
 */
#include "api/playback/transcoder_off.h"

#include "api/frame/problem.h"

namespace vc::api {

Result<hwdevice::Capabilities> TranscoderOff::capabilities_now(const Context&) {
  return fail(unavailable("transcoder not available"));
}

}  // namespace vc::api

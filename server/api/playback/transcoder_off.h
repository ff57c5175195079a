// The transcoder of a server without one, as the playback routes answer it.
#pragma once

#include "playback/sessions/manager.h"

namespace vc::api {

// Asking what the server's ffmpeg can do answers 503 "transcoder not
// available".
class TranscoderOff final : public playback::Transcoder {
 public:
  Result<hwdevice::Capabilities> capabilities_now(const Context& ctx) override;
};

}  // namespace vc::api

// The media routes' view of the server's subtitle converter.
#pragma once

#include <memory>

#include "api/playback/session_media.h"

namespace vc::playback {
class Subtitles;
}

namespace vc::api {

// The converter as the session media routes take it; SubtitleConverterOff
// without one.
std::shared_ptr<SubtitleConverter> subtitle_converter(std::shared_ptr<playback::Subtitles> conv);

}  // namespace vc::api

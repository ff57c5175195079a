// How a play of a library file is delivered, as the activity tracker
// records and shows it: what the file holds and what the client receives.
#pragma once

#include <string_view>

#include "activity/records.h"
#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::playstart {

// The stream of a play from the file's probe, its extension (".mkv"), the
// playback decision and the request as decided on. The encoder is left to
// the caller, which knows the session that serves the play.
activity::Stream stream_info(const probe::MediaInfo& info, std::string_view ext,
                             const playback::Decision& decision, const playback::Request& request);

}  // namespace vc::playstart

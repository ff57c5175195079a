// The recording playback routes' own pieces that a benchmark drives
// without a session: the recorder's facts a recording's play start takes.
#pragma once

#include <memory>
#include <string>

#include "api/playback/playback_routes.h"
#include "auth/service.h"
#include "dvr/service.h"
#include "playstart/recordings.h"

namespace vc::api {

// The recorder's facts of a capture as its play start takes them: what is
// recorded so far, the person's kept place, the reader of the growing file.
playstart::RecordingFacts recording_facts(const PlaybackDeps& d, const auth::User& user,
                                          const dvr::RecordingSource& src);

// A session start error as the recording's answer: a start that met the
// capture's file moving on (unavailable, or the file gone) is the
// recording finishing, 409 with Retry-After 2; others as start_error.
Error recording_start_error(const Error& err);

}  // namespace vc::api

// The recording playback routes' own pieces that a benchmark drives
// without a session: the probe cache and the play start up to the session.
#pragma once

#include <memory>
#include <string>

#include "api/playback/playback_routes.h"
#include "auth/service.h"
#include "dvr/service.h"
#include "memo/memo.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "probe/probe.h"

namespace vc::api {

// One probe per recording at a time, kept for a day while it found video;
// one per server.
struct RecordingProbes {
  memo::Map<std::string, std::shared_ptr<const probe::MediaInfo>> results{std::chrono::hours(24),
                                                                          64};
  memo::Group flight{std::chrono::seconds(5)};  // after the map its loads fill
};

// A growing recording's decision and the session it asks for, not started.
struct RecordingPlay {
  playback::Decision decision;
  playback::Spec spec;
};
Result<RecordingPlay> prepare_recording_play(const Context& ctx, const PlaybackDeps& d,
                                             RecordingProbes& probes, const auth::User& user,
                                             const dvr::RecordingSource& src,
                                             playback::Request req);

// A session start error as the recording's answer: a start that met the
// capture's file moving on (unavailable, or the file gone) is the
// recording finishing, 409 with Retry-After 2; others as start_error.
Error recording_start_error(const Error& err);

}  // namespace vc::api

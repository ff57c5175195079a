// The play start of a recording still being captured: always an HLS event
// session reading the transport stream as it grows, from a start kept clear
// of the recorded edge, with the person's audio choices applied as for any
// other play. The recorder's facts come in as plain values; a recording
// already in the library plays as any library file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "memo/memo.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "playstart/services.h"

namespace vc::probe {
struct MediaInfo;
}

namespace vc::playstart {

// The capture is too short to read yet.
inline const Sentinel kRecordingStarting{ErrorKind::Conflict,
                                         "The recording is just starting; try again in a moment"};
// The capture could not be probed yet (no picture seen).
inline const Sentinel kRecordingNotReady{ErrorKind::Conflict,
                                         "The broadcast is not ready to play yet"};

// One probe per recording at a time, kept for a day while it found video;
// one per server.
struct RecordingProbes {
  memo::Map<std::string, std::shared_ptr<const probe::MediaInfo>> results{std::chrono::hours(24),
                                                                          64};
  memo::Group flight{std::chrono::seconds(5)};  // after the map its loads fill
};

// What the recorder knows of the recording being watched.
struct RecordingFacts {
  std::string id;           // the recording's, the key of its probe
  std::string path;         // the transport stream as captured so far
  int64_t recorded_ms = 0;  // captured so far
  // While the capture runs: when it began and when it is due to end.
  std::optional<playback::Growing> growing;
  // The person's kept place in it; read once the decision is made.
  std::function<Result<int64_t>(const Context&)> resume_ms;
  // Opens the capture anew at a wanted position (a reader opened after the
  // capture was published reads the published file).
  playback::GrowingOpener opener;
};

// A recording's decision and the session it asks for, not started.
struct RecordingPlay {
  playback::Decision decision;
  playback::Spec spec;
};

// The decision and session of a play of the recording for the person; a
// start never closer than 8 s to the recorded edge. Refused with
// kNoTranscoder, kRecordingStarting or kRecordingNotReady; the services'
// errors come back as they are.
Result<RecordingPlay> prepare_recording_play(const Context& ctx, const Services& d,
                                             RecordingProbes& probes, const access::Viewer& viewer,
                                             int64_t user_id, const RecordingFacts& facts,
                                             playback::Request req);

// The play started: its session running, the decision naming it. A session
// that did not start fails with session_not_started.
Result<playback::Decision> start_recording_play(const Context& ctx, const Services& d,
                                                RecordingProbes& probes,
                                                const access::Viewer& viewer, int64_t user_id,
                                                const RecordingFacts& facts, playback::Request req);

// Where a reader starts for a wanted position: never in the last 8 s of
// what was captured.
int64_t recording_start_ms(int64_t wanted, int64_t recorded_ms);

}  // namespace vc::playstart

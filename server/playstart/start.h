// The play start of a library file, in the order it must run: the file
// check, the decision with the starting tracks, the play id, the remote
// upload booking, watch state and resume, the delivery (direct file or an
// HLS session), the markers and the activity record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "access/viewer.h"
#include "netguard/guard.h"
#include "playback/commands/spec.h"
#include "playback/decision/records.h"
#include "playstart/refusals.h"
#include "playstart/services.h"
#include "playstart/tracks.h"

namespace vc::db {
struct MediaFile;
}

namespace vc::playstart {

// The signed-in person a play is started for.
struct Person {
  int64_t id = 0;
  std::string name;
};

// Everything a start needs of the asking client besides the services.
struct StartRequest {
  int64_t file_id = 0;
  playback::Request body;
  std::string user_agent;
  std::optional<Person> person;  // none: nothing is tracked, booked or resumed
  access::Viewer viewer;         // whose limits judge the file and cap its quality
  // The client's address as far as it is known (none behind a proxy).
  netguard::MaybeAddress client_address;
  // Whether the client counts as remote for the upload limit.
  bool remote = false;
};

// The start wrapped in its timing: the steps are logged ("slow playback
// start" from 3 s) and the record joins the manager's recent starts, for
// failed starts too. Refusals are those of playstart/refusals.h; a session
// that did not start carries SessionNotStarted; other errors come back as
// the services gave them.
Result<playback::Decision> timed_file_playback(const Context& ctx, const StartRequest& in,
                                               const Services& d);

// The bandwidth booked for a decision's stream: its rate (else the probe's,
// else 8 Mbit/s, at most 10^12) with headroom, two fifths when the video is
// copied, else a quarter.
int64_t upload_booking(const playback::Decision& decision, int64_t probed_bps);

// The session a decision asks for; the delivery steps complete it.
// `container` is the probed one (FFprobe's first format name), by which
// the session's FFmpeg arguments pick their bitstream filters.
playback::Spec session_spec(int64_t user_id, int64_t max_bitrate,
                            std::span<const playback::Sidecar> sidecars, const db::MediaFile& file,
                            std::string_view container, const playback::Decision& decision);

}  // namespace vc::playstart

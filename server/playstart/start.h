// The play start of a library file, in the order it must run: the file
// check, the decision with the starting tracks, the play id, the remote
// upload booking, watch state and resume, the delivery (direct file or an
// HLS session), the markers and the activity record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/playback_routes.h"
#include "api/playback_tracks.h"
#include "playback/auto_quality.h"
#include "playback/records.h"

namespace vc::api {

// What the start needs of the HTTP request beyond the body.
struct StartRequest {
  int64_t file_id = 0;
  playback::Request body;
  std::string user_agent;
};

// The start wrapped in its timing: the steps are logged ("slow playback
// start" from 3 s) and the record joins the manager's recent starts, for
// failed starts too.
Result<playback::Decision> timed_file_playback(const Context& ctx, const StartRequest& in,
                                               const PlaybackDeps& d);

// The bandwidth booked for a decision's stream: its rate (else the probe's,
// else 8 Mbit/s, at most 10^12) with headroom, two fifths when the video is
// copied, else a quarter.
int64_t upload_booking(const playback::Decision& decision, int64_t probed_bps);

}  // namespace vc::api

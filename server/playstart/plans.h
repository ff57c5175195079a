// How files would play for a device, without starting anything: the play
// start's decision for each file, with no session, booking or play record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "access/viewer.h"
#include "base/context.h"
#include "base/error.h"
#include "playback/decision/records.h"
#include "playstart/services.h"

namespace vc::playstart {

struct Plan {
  int64_t file_id = 0;
  playback::Decision decision;  // with tracks: audio tracks and URL-less subtitles
};

// Files that cannot be played are left out; each id once, in order. A
// person's preferences (and remembered show tracks) apply when person_id
// is above 0; a failed read of either fails the whole plan.
Result<std::vector<Plan>> plan_files(const Context& ctx, std::span<const int64_t> file_ids,
                                     const playback::Profile& profile, bool tracks,
                                     int64_t person_id, const access::Viewer& viewer,
                                     const Services& d);

}  // namespace vc::playstart

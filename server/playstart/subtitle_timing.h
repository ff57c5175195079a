// Saved subtitle timings: a person's own for a track of a file, else the
// one an admin saved for everyone, bound to the file's size when saved.
// Tracks are stored under keys that outlive renumbering: "s<n>" and
// "d<n>" as they are, a sidecar "x<n>" as "x:" and its file's base name.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "playback/decision/records.h"

namespace vc::db {
class TrackQueries;
}

namespace vc::playstart {

struct SavedTiming {
  int64_t ms = 0;
  bool shared = false;  // the timing saved for everyone
  bool operator==(const SavedTiming&) const = default;
};
using FileTimings = std::map<std::string, SavedTiming>;

// The key of a decision's track; empty for an "x" id that names no sidecar.
std::string track_timing_key(std::string_view id, std::span<const playback::Sidecar> sidecars);

// The person's timings of the file at its current size: their own row wins
// over the shared one in either order, 0 included.
Result<FileTimings> file_timings(const Context& ctx, const db::TrackQueries& q, int64_t user_id,
                                 int64_t file_id, int64_t file_size);

// Puts the non-zero timings on the decision's tracks, and the burned-in
// track's on burn_in.
void annotate_timings(const FileTimings& timings, std::span<const playback::Sidecar> sidecars,
                      playback::Decision& decision);

}  // namespace vc::playstart

/*
 * Loads the saved subtitle timings of a file into a map and copies them onto a play decision. The
 * two halves meet only through the map's keys, so annotating must build a track's key in the same
 * form its row was saved under. The sidecar list passed in has to be the one the decision's "x"
 * ids were numbered against.
 */
#include "playstart/subtitle_timing.h"

#include "base/path.h"
#include "base/text.h"
#include "db/track_queries.h"

namespace vc::playstart {

std::string track_timing_key(std::string_view id, std::span<const playback::Sidecar> sidecars) {
  if (!id.starts_with('x')) return std::string(id);
  auto n = parse_int(id.substr(1));
  if (!n || *n < 0 || *n >= static_cast<int64_t>(sidecars.size())) return "";
  return "x:" + std::string(path::base(sidecars[static_cast<size_t>(*n)].path));
}

Result<FileTimings> file_timings(const Context& ctx, const db::TrackQueries& q, int64_t user_id,
                                 int64_t file_id, int64_t file_size) {
  FileTimings out;
  for (const auto& row : TRY(q.list_subtitle_timings(ctx, file_id, file_size, user_id))) {
    // Assignment replaces a shared row stored earlier, while try_emplace leaves an own row alone,
    // so the query's row order doesn't matter.
    if (row.user_id)
      out[row.track_key] = {.ms = row.timing_ms, .shared = false};
    else
      out.try_emplace(row.track_key, SavedTiming{.ms = row.timing_ms, .shared = true});
  }
  return out;
}

void annotate_timings(const FileTimings& timings, std::span<const playback::Sidecar> sidecars,
                      playback::Decision& decision) {
  if (timings.empty()) return;
  for (auto& t : decision.subtitles) {
    auto it = timings.find(track_timing_key(t.id, sidecars));
    // An own 0 stays in the map and hides the shared timing, yet the track is left unannotated.
    if (it == timings.end() || it->second.ms == 0) continue;
    t.timing_ms = it->second.ms;
    t.timing_shared = it->second.shared;
  }
  // burn_in is a separate copy of the track, so it has to be refreshed after the loop above.
  if (decision.burn_in) {
    for (const auto& t : decision.subtitles)
      if (t.id == decision.burn_in->id) {
        decision.burn_in = t;
        break;
      }
  }
}

}  // namespace vc::playstart

// Finding a programme again after a refresh: listing ids come from the
// channel and the start, so a moved programme comes back under a new id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/live_tv_guide_queries.h"

namespace vc::guide {

// What a caller remembers of a programme.
struct Identity {
  std::string programme_id;
  int64_t start = 0;  // Unix seconds
  std::string series_key;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
};

// Searched within this many seconds either side of the remembered start.
inline constexpr int64_t kFollowWindow = 10800;

bool same_identity(const Identity& id, const db::LiveTvProgramme& row);

// The same programme on one of the channels: by its id when it did not
// move, else the nearest start within the window (the earlier start, then
// the smaller channel id, on a tie). db::kNoRows when it is no longer
// listed. q may sit on a transaction, to see listings saved in it.
Result<db::LiveTvProgramme> follow(const Context& ctx, const db::LiveTvGuideQueries& q,
                                   const std::vector<std::string>& channel_ids, const Identity& id);

}  // namespace vc::guide

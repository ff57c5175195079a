/*
 * Tells whether a listed row is the programme a caller remembers, and uses that test to find the
 * programme again: first under the remembered listing id, then among the rows near the remembered
 * start.
 */
#include "guide/follow.h"

#include <algorithm>
#include <cstdlib>

#include "db/errors.h"
#include "metadata/normalize.h"

namespace vc::guide {

bool same_identity(const Identity& id, const db::LiveTvProgramme& row) {
  const bool episode_titles =
      metadata::normalize(id.episode_title) == metadata::normalize(row.episode_title);
  // Different or missing keys do not rule a match out: the titles below then decide. With equal
  // keys, a remembered season and episode settle it alone, and a row lacking either number fails.
  if (!id.series_key.empty() && id.series_key == row.series_key) {
    if (id.season && id.episode)
      return row.season && row.episode && *row.season == *id.season && *row.episode == *id.episode;
    return episode_titles;
  }
  return metadata::normalize(id.title) == metadata::normalize(row.title) && episode_titles;
}

Result<db::LiveTvProgramme> follow(const Context& ctx, const db::LiveTvGuideQueries& q,
                                   const std::vector<std::string>& channel_ids,
                                   const Identity& id) {
  auto first = q.get_programme(ctx, id.programme_id);
  if (first) {
    if (std::find(channel_ids.begin(), channel_ids.end(), first->channel_id) != channel_ids.end() &&
        same_identity(id, *first))
      return first;
  } else if (!first.error().is(db::kNoRows)) {
    return fail(first.error());
  }
  auto near = TRY(q.list_programmes_near(ctx, id.start - kFollowWindow, id.start + kFollowWindow,
                                         db::channel_id_list(channel_ids)));
  const db::LiveTvProgramme* best = nullptr;
  int64_t best_gap = 0;
  for (const auto& row : near) {
    if (!same_identity(id, row)) continue;
    const int64_t gap = std::llabs(row.start_at - id.start);
    // Strictly smaller, so of two starts equally far away the row the query returned first stays.
    if (!best || gap < best_gap) {
      best = &row;
      best_gap = gap;
    }
  }
  if (!best) return fail(db::kNoRows);
  return *best;
}

}  // namespace vc::guide

// The activity of a server that tracks no plays, as the activity routes
// answer it.
#pragma once

#include "activity/tracker.h"

namespace vc::api {

// The activity of a server that tracks no plays: now playing and the
// history lists are empty, the export is its header alone, everything else
// answers 503 "activity is not available"; its live faces are
// activity::Off's (plays are not tracked, nothing is counted).
class ActivityOff final : public activity::Faces, public activity::Off {
 public:
  Status usable() const override;
  Status terminate(const Context& ctx, const std::string& play_id, std::string message) override;
  activity::LiveView live(int64_t user_id, bool all) const override;
  Result<int64_t> Delete(const Context& ctx, std::span<const int64_t> play_ids,
                         std::span<const int64_t> group_ids) override;
  Result<activity::Page> history(const Context& ctx, const activity::Filter& f) const override;
  Result<std::vector<activity::HistoryRow>> history_group(const Context& ctx, int64_t group_id,
                                                          int64_t person_id) const override;
  Status each(const Context& ctx, activity::Filter f, int64_t max_rows,
              const std::function<Status(const activity::HistoryRow&)>& fn) const override;
  Result<std::vector<int64_t>> played_files(const Context& ctx, int64_t person_id) const override;
  Result<activity::Cards> cards(const Context& ctx, const activity::StatsQuery& q) const override;
  Result<activity::Series> series(const Context& ctx,
                                  const activity::SeriesQuery& q) const override;
  Result<activity::Heatmap> heatmap(const Context& ctx, int days, bool by_time, int64_t user_id,
                                    const std::optional<activity::Visible>& visible) const override;
  Result<std::vector<activity::UserSummary>> users(const Context& ctx) const override;
  Result<activity::UserDetail> user_for(
      const Context& ctx, int64_t person_id,
      const std::optional<activity::Visible>& visible) const override;
};

}  // namespace vc::api

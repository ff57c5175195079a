/*
 * Sleeps until a library change arrives or the schedule falls due, then optimizes and merges on
 * the calling thread, so the two never overlap.
 */
#include "cmd/server/planner_stats.h"

#include <algorithm>

namespace vc::cmd {

void keep_planner_stats(const Context& ctx, db::Pool& pool, events::Bus& bus, Clock& clock,
                        log::Logger log, Duration interval) {
  // Subscribed ahead of the first merge, so changes published while that merge runs are not
  // missed.
  events::Subscription changes =
      bus.stream([](const events::Event& e) { return e.type == events::kLibraryChanged; });
  db::OptimizeSchedule schedule(interval);
  const auto merge = [&] {
    if (auto st = db::merge_search_indexes(ctx, pool); !st && !ctx.done())
      log.warn("database: merging the search indexes failed", {{"err", st.error()}});
  };
  // What the writes before this start left unmerged.
  merge();
  while (!ctx.done()) {
    std::optional<Duration> wait;
    // A due time already past makes the difference zero, never negative.
    if (const auto due = schedule.next_due())
      wait =
          std::max(Duration::zero(),
                   std::chrono::duration_cast<Duration>(*due - std::min(*due, clock.steady_now())));
    if (changes.next(ctx, wait)) schedule.changed(clock.steady_now());
    // Several changes in a burst (a scan, then its matching) need one run.
    while (changes.try_next()) {
    }
    if (ctx.done() || !schedule.due(clock.steady_now())) continue;
    if (auto st = db::optimize(ctx, pool); !st) {
      log.warn("database: refreshing planner statistics failed", {{"err", st.error()}});
      // Counting the failure as a run, then marking a new change, delays the retry by an interval
      // instead of looping at once.
      schedule.ran(clock.steady_now());
      schedule.changed(clock.steady_now());
      continue;
    }
    schedule.ran(clock.steady_now());
    merge();
  }
}

}  // namespace vc::cmd

// Planner statistics and merged search indexes for the live database. The
// server never runs a full ANALYZE; without statistics SQLite may probe "has
// a present file" through the wrong index and turn a page of milliseconds
// into seconds. A bounded optimize (analysis_limit 400: tens of milliseconds
// at catalogue size) gives plans as good as a full ANALYZE.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "db/pool.h"

namespace vc::db {

// The least time between two optimizes after catalogue changes.
inline constexpr Duration kOptimizeInterval = std::chrono::hours(3);

// PRAGMA optimize over every table with analysis_limit 400, on one
// connection of the pool. Run after the migrations at start-up.
Status optimize(const Context& ctx, Pool& pool);

// Each full-text index merged into one segment, on one connection of the
// pool. Each batch of writes leaves an index another segment, and a search
// seeks every segment for each of its trigrams: the episodes of a large
// library settle at about fifteen, which makes a search read ten times the
// pages of one merged index. Merging rewrites the index (about a second per
// million entries) and costs nothing when it is one segment already, so it
// runs in the background: when the server starts and after each optimize.
Status merge_search_indexes(const Context& ctx, Pool& pool);

// When the optimize after a change is due: at once for the first change,
// then at most once per interval; a change inside the interval waits for
// its end. Not thread-safe: one watcher owns it.
class OptimizeSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit OptimizeSchedule(Duration interval = kOptimizeInterval) : interval_(interval) {}

  // Notes that rows changed at now.
  void changed(TimePoint now);
  // Whether an optimize should run now.
  bool due(TimePoint now) const;
  // When the waiting change becomes due; nothing when no change waits.
  std::optional<TimePoint> next_due() const;
  // Notes that an optimize ran at now.
  void ran(TimePoint now);

 private:
  Duration interval_;
  bool pending_ = false;
  std::optional<TimePoint> last_run_;
};

}  // namespace vc::db

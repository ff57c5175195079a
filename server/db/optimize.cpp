#include "db/optimize.h"

#include "db/conn.h"

namespace vc::db {

Status optimize(const Context& ctx, Pool& pool) {
  auto lease = TRY_WRAP(pool.checkout(ctx), "optimize database");
  // 0x10002: look at every table, not only those this connection queried.
  TRY_WRAP(lease.conn()->exec_script("PRAGMA analysis_limit = 400; PRAGMA optimize = 0x10002;"),
           "optimize database");
  return {};
}

void OptimizeSchedule::changed(TimePoint) {
  pending_ = true;
}

std::optional<OptimizeSchedule::TimePoint> OptimizeSchedule::next_due() const {
  if (!pending_) return std::nullopt;
  if (!last_run_) return TimePoint::min();
  return *last_run_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
}

bool OptimizeSchedule::due(TimePoint now) const {
  const auto at = next_due();
  return at && *at <= now;
}

void OptimizeSchedule::ran(TimePoint now) {
  pending_ = false;
  last_run_ = now;
}

}  // namespace vc::db

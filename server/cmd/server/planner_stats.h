// Keeps the database's planner statistics fresh while the server runs.
#pragma once

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "db/optimize.h"
#include "db/pool.h"
#include "events/events.h"

namespace vc::cmd {

// Until ctx ends: an optimize after catalogue changes ("library.changed",
// which scans and matching runs publish when they changed rows), the first
// at once and then at most once per interval, each followed by merging the
// search indexes, which also runs once at the start. A failed optimize is
// logged and tried again an interval later.
void keep_planner_stats(const Context& ctx, db::Pool& pool, events::Bus& bus, Clock& clock,
                        log::Logger log, Duration interval = db::kOptimizeInterval);

}  // namespace vc::cmd

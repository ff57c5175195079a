// Retrying whole units of work while the database is busy.
//
//   auto st = db::retry_busy(ctx, 60s, [&] {
//     return q.transaction(ctx, [&](const db::Queries& tx) -> vc::Status { ... });
//   });
//
// fn is called afresh on each try, so it must be a whole unit of work (one
// statement or one transaction). Waits are 50 ms doubling up to 1 s; the
// budget counts from the first busy result, not from the first call.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/time.h"

namespace vc::db {

// Returns fn's first result that is not busy (success included), the busy
// error once the budget is spent, or ctx's error if ctx ends during a wait.
Status retry_busy(const Context& ctx, Duration budget, const std::function<Status()>& fn);
// The same, waiting and reading time through the given clock (tests pass a FakeClock).
Status retry_busy(const Context& ctx, Duration budget, const std::function<Status()>& fn,
                  Clock& clock);

}  // namespace vc::db

// The scanner's start task: as a Windows service, the share keeper first
// tries every library folder with its kept sign-in, so the first run does
// not fail the shares it could have reached; otherwise the scanner runs at
// once.
#pragma once

#include <functional>

#include "base/context.h"
#include "db/queries.h"
#include "shares/keeper.h"

namespace vc::cmd {

// Runs run(ctx) after, when keeper has an account, reach_all of every
// library folder in listing order (a listing failure skips it quietly).
void start_scanner(const Context& ctx, const db::Queries& q, shares::Manager* keeper,
                   const std::function<void(const Context&)>& run);

}  // namespace vc::cmd

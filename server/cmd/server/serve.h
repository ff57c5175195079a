// serve: builds every long-lived service once, in the fixed start-up order,
// starts each worker as soon as its service exists, opens the port only
// after everything is built, and stops in the fixed shutdown order.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cmd/server/runtime.h"
#include "config/config.h"

namespace vc::cmd {

struct ServeOptions {
  config::Env env = config::process_env();
  // SIGINT and SIGTERM end the server (off for in-process tests).
  bool handle_signals = true;
};

// Returns after an orderly shutdown: no error when the HTTP server finished
// within the budget, else its deadline error; the listener's error when the
// port could not be opened; or the first start-up error.
Status serve(const Context& ctx, ProcessValues& process, const ServeOptions& opts = {});

}  // namespace vc::cmd

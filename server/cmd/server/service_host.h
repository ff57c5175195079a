// The service host: what runs instead of a plain serve when the service
// manager started the process. It fixes the service's data directory and
// port, sends standard output and error into Logs/server.log (rotating at
// 20 MiB to one ".1" generation) with crash reports in Logs/crash.log, and
// runs serve under the control handler that reports the service states.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "cmd/server/runtime.h"
#include "platform/rotating_log.h"
#include "platform/service.h"

namespace vc::cmd {

// Sets the process environment a service starts with: VELLUMCAST_DATA_DIR
// under ProgramData when unset, and VELLUMCAST_PORT from service-port.
void prepare_service_environment();

// (service-specific flag, exit code) for serve's result, logged as
// "server stopped" (error) or "service stopped".
std::pair<bool, uint32_t> exit_code(const Status& result, const log::Logger& log);

using ServeFn = std::function<Status(const Context&)>;

// The control handler: reports the states, runs serve on its own task until
// it returns or a stop arrives, and passes port-switch requests on.
std::pair<bool, uint32_t> execute(platform::ControlSource& control, const ServeFn& serve,
                                  PortSwitch& port_switch, const log::Logger& log,
                                  Duration stop_pending_every = std::chrono::seconds(3));

// Redirects standard output and error into the service log.
Status log_to_file(const std::string& service_account);

// The whole host.
Status run_service(ProcessValues& process, const ServeFn& serve);

}  // namespace vc::cmd

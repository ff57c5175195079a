// Opening the HTTP port. In a console a taken port is an error at once; as a
// service the listener waits for the port, retrying every 5 s, and on the
// tray's request moves to any free port, recorded in service-port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "cmd/server/runtime.h"
#include "http/server.h"

namespace vc::cmd {

inline const Sentinel kHeldByOther{ErrorKind::Conflict,
                                   "another program listens on this port as well"};

struct ListenOptions {
  bool service = false;               // running as a service
  PortSwitch* port_switch = nullptr;  // service mode: where switch requests arrive
  // Whether another process listens on the port (the system's tables).
  std::function<bool(uint16_t)> held_by_other;
  Duration retry = std::chrono::seconds(5);
};

// True for the held-by-other error and the system's address-in-use error.
bool in_use(const Error& err);

Result<http::Listener> listen(const Context& ctx, std::string_view host, uint16_t port,
                              const std::string& data_dir, const log::Logger& log,
                              const ListenOptions& opts);

// The port saved in <data dir>/service-port: trimmed decimal 1..65535.
std::optional<uint16_t> saved_service_port(const std::string& data_dir);

}  // namespace vc::cmd

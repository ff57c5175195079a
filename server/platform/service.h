// The service-control layer: whether the process was started by the
// system's service manager, the states a service reports, and the source of
// control requests. Under systemd the controls are signals (SIGTERM stops,
// SIGUSR1 asks for another port) and the reports are notify datagrams
// (READY=1, STOPPING=1, EXTEND_TIMEOUT_USEC); the service host's logic runs
// against any ControlSource (tests give their own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace vc::platform {

inline constexpr std::string_view kServiceName = "VellumCast";
inline constexpr std::string_view kServiceAccount = "NT SERVICE\\VellumCast";

enum class ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Control codes a service receives.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
// The tray's request to move to another free port.
inline constexpr uint32_t kControlPortSwitch = 128;

// Accepted-control bits.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepted = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Where control requests come from and where status reports go.
class ControlSource {
 public:
  virtual ~ControlSource() = default;
  // Begins delivering control codes to deliver, from any thread, until the
  // source is destroyed.
  virtual void start(std::function<void(uint32_t code)> deliver) = 0;
  virtual void report(const ServiceStatus& status) = 0;
};

// What the dispatcher calls: runs the service, returns (service-specific
// flag, exit code).
using ServiceHandler = std::function<std::pair<bool, uint32_t>(ControlSource& control)>;

// True when the service manager started this process: NOTIFY_SOCKET set and
// the process in the unit's control group, or VELLUMCAST_SYSTEM_ROOT set
// (the stand-in manager for tests). A failed test counts as no.
bool running_as_service();

// Runs the handler with the signal and notify-socket control; refuses when
// the process is not a service. A non-zero exit code is an error, so the
// process exits non-zero and the manager's restart rule applies.
Status run_service_dispatcher(const ServiceHandler& handler);

// The account the process runs as ("domain\name" where the system has
// domains; the user name here), or kServiceAccount when it cannot be read.
std::string service_account_name();

}  // namespace vc::platform

// The -service actions and the control operations over the system's
// service manager: making, starting, stopping, re-porting and removing the
// unit, and reading its state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "service/system.h"

namespace vc::service {

// The states a status reports.
enum class State : int { Stopped = 1, Starting = 2, Stopping = 3, Running = 4 };

// Exit codes the way the tray reads them: 1066 marks a service-specific
// code, 1077 a service never started since boot.
inline constexpr uint32_t kExitSpecific = 1066;
inline constexpr uint32_t kExitNeverStarted = 1077;

// The unit as the manager shows it.
struct UnitStatus {
  bool installed = false;
  State state = State::Stopped;
  // Stopped, but to run again once RestartSec has passed.
  bool restart_pending = false;
  int pid = 0;
  uint32_t exit_code = 0;
  uint32_t specific = 0;
  std::string user;
  std::vector<std::string> environment;
  // VELLUMCAST_PORT of the environment, 0 when absent.
  int port() const;
  std::string data_dir() const;
};

// The properties Query asks for.
std::vector<std::string> show_args();
// `systemctl show` output ("Key=value" lines) to a status.
UnitStatus parse_show(std::string_view text);

// A failed step: what the system was asked in this platform's words
// ("systemctl show", "useradd", "write the unit", …) and its error.
struct StepError final : ErrorDetail {
  std::string step;
};
Error step_error(std::string step, Error err);
// A failed stage of a move into the service or back: the stage, a whole
// sentence for people, and the cause (which gives the reference).
struct Failure final : ErrorDetail {
  std::string stage;
  std::string message;
  Error cause;
};
// "<message> (<cause>)", with the cause's kind and errno.
Error failure(std::string stage, std::string message, Error cause);
// "write the unit, error 13", "error 13", "write the unit", or "" (of a
// failure, its cause's).
std::string reference(const Error& err);

struct Options {
  std::string executable;
  std::string data_dir;
  int port = 0;
  std::string migrate_from;
  std::vector<std::string> paths;
  std::vector<std::string> write;
  std::string prep_file;
  bool from_desktop = false;
  std::string to;
  std::string progress_file;
  // The invoking user's own data folder, for -service switch without -prep
  // when no other user sits at the desktop.
  std::string user_data_dir;
  bool remove_data = false;
  std::FILE* out = nullptr;  // stdout when unset
};

class Service {
 public:
  Service(System system, Clock& clock) : system_(std::move(system)), clock_(clock) {}

  const System& system() const { return system_; }
  Clock& clock() const { return clock_; }
  Result<UnitStatus> query() const;
  Status start();
  Status stop();
  Status restart();
  Status use_other_port();
  Status make_service(const std::string& executable, const std::string& data_dir, int port);
  // Lets the service write folders (recordings) from now on: they join the
  // unit's writable folders, and a running service has them bound in at
  // once (or, where the manager cannot, is restarted to take them).
  Status allow_writes(const std::vector<std::string>& folders);
  Status delete_service();
  Result<uid_t> account_uid() const;
  // Polls every 250 ms until the state is wanted; while waiting for
  // running, a stop fails at once.
  Status wait_for(State wanted, Duration timeout);

 private:
  Status stop_service();
  System system_;
  Clock& clock_;
};

// The whole action: its word, its inputs.
Status run(std::string_view action, Options& opts, Service& service);

}  // namespace vc::service

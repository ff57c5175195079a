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
#include "platform/service.h"

namespace vc::cmd {

inline constexpr int64_t kServiceLogLimit = 20971520;  // 20 MiB

// An append-only log file that moves aside to "<path>.1" once it has reached
// its limit. When moving it aside fails, writing goes on into the current
// file and the move is tried again on the next write, so no line is lost.
class RotatingLog final : public io::Writer {
 public:
  using RenameFn = std::function<int(const char* from, const char* to)>;
  static Result<std::unique_ptr<RotatingLog>> open(std::string path,
                                                   int64_t limit = kServiceLogLimit,
                                                   RenameFn rename = nullptr);
  ~RotatingLog() override;
  Status write(std::string_view data) override;
  int64_t size() const;

 private:
  RotatingLog(std::string path, int64_t limit, RenameFn rename)
      : path_(std::move(path)), limit_(limit), rename_(std::move(rename)) {}
  Status open_file();  // with mu_ held

  mutable std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  const std::string path_;
  int64_t size_ = 0;  // guarded by mu_
  const int64_t limit_;
  RenameFn rename_;
};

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

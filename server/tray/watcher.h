// The tray's backend while the server runs as the system service: it
// watches the service every few seconds and turns what it sees into the
// same snapshot the child controller gives, and runs the menu's start,
// stop and restart one at a time on its own worker.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "service/status.h"
#include "tray/status.h"

namespace vc::tray {

inline constexpr std::string_view kServiceNotInstalled = "The VellumCast service isn't installed.";

struct WatcherOps {
  std::function<Result<service::StatusReport>()> query;
  std::function<Status()> start, stop, restart, use_other_port;
  // The local status of the service's server on a port.
  std::function<Result<LocalStatus>(int port)> fetch;
  std::string default_data_dir;
  Duration poll = std::chrono::seconds(3);
};

// The operations over the real service (or the stand-in manager).
WatcherOps service_ops(service::Service& svc, httpx::Client& client);

class Watcher final : public ServiceBackend {
 public:
  explicit Watcher(WatcherOps ops);
  std::string log_path() const override;
  void restart(bool another_port) override;
  void run(const Context& ctx) override;
  Snapshot snapshot() const override;
  void start() override;
  void stop() override;

  // One check: replaces the snapshot.
  void refresh();

 private:
  // Queues the action unless one is pending; never blocks.
  void queue(std::function<Status()> action);
  void set(Snapshot s);

  WatcherOps ops_;
  mutable std::shared_mutex mu_;
  Snapshot state_;  // guarded by mu_
  std::mutex queue_mu_;
  std::condition_variable wake_;
  std::function<Status()> pending_;  // guarded by queue_mu_
  bool ended_ = false;               // guarded by queue_mu_
};

}  // namespace vc::tray

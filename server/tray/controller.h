// The child-process controller: runs the server as the user's own child,
// polls its local status, restarts it with a growing pause when it fails,
// notices another program on its port and moves to a free one when asked,
// copies the child's output into Logs/server.log, and publishes what it
// sees as a Snapshot.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "tray/status.h"

namespace vc::tray {

struct Config {
  std::string executable;  // full path of vellumcast-server
  std::string data_dir;    // absolute
  std::vector<std::string> args = {"serve"};
  std::optional<std::vector<std::string>> env;  // the base; unset: the tray's own
  int port = 0;
  Duration poll_interval = std::chrono::seconds(3);
  Duration stop_timeout = std::chrono::seconds(5);
  // Opens the first-run page; absent in unattended runs.
  std::function<void(const std::string& url)> open_setup;
  std::string tray_exe;    // the running tray (its place names the install kind)
  Clock* clock = nullptr;  // the back-off's clock; the system's when absent
};

class Controller final : public Backend {
 public:
  explicit Controller(Config cfg);
  ~Controller() override;

  std::string log_path() const override;
  void restart(bool another_port) override;
  void run(const Context& ctx) override;
  Snapshot snapshot() const override;

  // The switch into the system service holds the server stopped; a change
  // wakes the loop.
  void hold(bool held);

 private:
  enum class Event { Timeout, Ended, Restart, Wake, ChildEnded };
  struct Outcome {
    bool again = false;
    bool another_port = false;
    std::optional<Error> error;
    bool woken = false;
  };

  void set(Snapshot s);
  Outcome attempt(const Context& ctx, int port, Duration& pause);
  // A back-off pause runs on the injected clock; the poll ticks on the
  // steady clock, so a test's clock records the pauses alone.
  enum class Wait { Pause, Tick, Event };
  // Waits for the first pending event, or the limit of a pause or tick.
  Event wait(const Context& ctx, Wait kind, std::optional<Duration> limit, bool* another_port);
  void signal(const std::function<void()>& mark);
  void append_supervisor_line(const std::string& text) const;
  Status move_port(int& port);

  Config cfg_;
  Clock& clock_;
  mutable std::shared_mutex state_mu_;
  Snapshot state_;  // guarded by state_mu_
  std::atomic<bool> held_{false};

  std::mutex mu_;
  std::optional<bool> restart_;                 // guarded by mu_
  bool wake_ = false;                           // guarded by mu_
  bool child_ended_ = false;                    // guarded by mu_
  std::shared_ptr<CancelSource> current_wait_;  // guarded by mu_
};

}  // namespace vc::tray

// The playback manager's capability side: it holds the server's current
// transcoder capabilities and GPU adapter list, detects them in the
// background (a newer detection always wins), serves a matching stored
// record at once, keeps transcoder.json current and, with an automatic
// conversion limit, measures the processor's speed. Readers get copies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "hwdevice/inventory.h"
#include "playback/hwcaps.h"

namespace vc::playback {

struct ManagerOptions {
  Duration caps_wait = std::chrono::seconds(30);  // longest a reader waits for a detection
  Duration gate_check = std::chrono::seconds(1);  // how often the speed check looks for plays
};

class Manager {
 public:
  // A conversion limit of 0 or less is automatic: it follows the measured
  // speeds.
  Manager(std::string ffmpeg, std::string transcode_dir, Duration idle_timeout, int64_t limit,
          log::Logger logger, Capabilities initial, ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  // Ends every detection and waits for it.
  ~Manager();

  void set_windows_service(bool service);
  void set_adapter_scanner(hwdevice::Scanner scanner);

  // Detects for the preference and adapter, reading and writing `file`.
  void detect_on_device_in_background(std::string preference, std::optional<int64_t> device,
                                      std::string file);
  // After an administrator's change: never reads the stored record.
  void set_hardware_preference_in_background(std::string preference, std::optional<int64_t> device);

  // Waits at most caps_wait for the current detection, then hands out a copy.
  Capabilities capabilities_context(const Context& ctx);
  Capabilities capabilities();
  // A copy, without waiting.
  Capabilities current_caps() const;
  std::optional<hwdevice::Inventory> hardware_adapters() const;

  int64_t limit() const { return limit_.load(); }
  // Active sessions; sessions are added by the session side of the manager.
  int64_t running() const;

  // The manager's worker: when ctx ends it stops everything and waits for
  // the detections.
  void run(const Context& ctx);

 private:
  struct Ready {
    bool closed = false;  // guarded by the manager's caps_mu_
  };
  void detect_in_background(std::string preference, std::optional<int64_t> device, std::string file,
                            bool use_file);
  void detect_task(uint64_t gen, Context ctx, std::string preference, std::optional<int64_t> device,
                   bool use_file, std::string file, hwdevice::Scanner scanner);
  bool set_caps(uint64_t gen, const Capabilities& caps);
  bool set_adapters(uint64_t gen, hwdevice::Inventory inventory);
  std::optional<Capabilities> measure_software(const Context& ctx, const Capabilities& caps);
  void note_unreachable(Capabilities& detected, const Capabilities& previous);
  void log_caps(std::string_view message, const Capabilities& caps) const;
  void follow_speed(const Capabilities& caps);
  void close_ready_locked();
  void shutdown();

  const std::string ffmpeg_;
  const std::string transcode_dir_;
  const Duration idle_timeout_;
  const bool auto_limit_;
  std::atomic<int64_t> limit_;
  const log::Logger log_;
  const ManagerOptions options_;
  CancelSource root_;

  mutable std::mutex caps_mu_;
  std::condition_variable caps_cv_;
  bool stopping_ = false;                        // guarded by caps_mu_
  bool windows_service_ = false;                 // guarded by caps_mu_
  Capabilities caps_;                            // guarded by caps_mu_
  std::shared_ptr<Ready> caps_ready_;            // guarded by caps_mu_
  uint64_t caps_gen_ = 0;                        // guarded by caps_mu_
  std::unique_ptr<CancelSource> caps_cancel_;    // guarded by caps_mu_
  std::string caps_file_;                        // guarded by caps_mu_
  hwdevice::Scanner adapter_scan_;               // guarded by caps_mu_
  std::optional<hwdevice::Inventory> adapters_;  // guarded by caps_mu_
  std::vector<std::thread> detections_;          // guarded by caps_mu_

  mutable std::mutex sessions_mu_;
  int64_t sessions_ = 0;  // guarded by sessions_mu_
};

}  // namespace vc::playback

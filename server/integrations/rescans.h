// Rescans after a delete through the apps: an app removes files in its own
// time (or moves them to its recycling bin), so each path is asked for
// again only once it is gone, checked once at once and then once a second,
// and at the latest 120 s after the delete. One poller serves every
// delete's paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace vc::integrations {

class RescanPoller {
 public:
  // Asks the scanner to rescan those paths of a library.
  using Request = std::function<void(int64_t library_id, std::vector<std::string> paths)>;
  static constexpr Duration kEvery = std::chrono::seconds(1);
  static constexpr Duration kAtMost = std::chrono::seconds(120);

  RescanPoller(Clock& clock, Request request) : clock_(clock), request_(std::move(request)) {}

  // The paths inside one of the roots, each once, checked now; what is
  // still there waits for the next ticks.
  void rescan_when_gone(int64_t library_id, const std::vector<std::string>& roots,
                        const std::vector<std::string>& paths);
  // One check of everything waiting: the gone paths, and every path past
  // its deadline, requested in one call per library.
  void tick();
  // Ticks every second until ctx ends; what still waits then is dropped.
  void run(const Context& ctx);
  size_t waiting() const;

 private:
  struct Waiting {
    int64_t library_id = 0;
    std::string path;
    std::chrono::steady_clock::time_point deadline;
  };
  void check(std::vector<Waiting> batch);

  Clock& clock_;
  Request request_;
  mutable std::mutex mu_;
  std::vector<Waiting> waiting_;  // guarded by mu_
};

// Whether nothing exists at the path any more (the entry itself, links not
// followed); any other answer, errors included, means it is still there.
bool gone(const std::string& path);

}  // namespace vc::integrations

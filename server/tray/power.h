// Keeping the system awake while the user's own server streams: a child
// systemd-inhibit holding a sleep lock, killed to let go.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace vc::tray {

class PowerRequest {
 public:
  explicit PowerRequest(std::string program = "systemd-inhibit") : program_(std::move(program)) {}
  // On starts the inhibitor when none runs; a refused start is ignored
  // (the system may sleep). Off kills it.
  void set(bool on);
  bool held() const { return child_.has_value(); }

 private:
  std::string program_;
  std::optional<platform::Process> child_;
};

}  // namespace vc::tray

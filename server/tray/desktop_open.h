// Opening an address or a folder with the desktop's own handler
// (xdg-open), each on a task of its own so the UI thread never waits.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/worker.h"

namespace vc::tray {

class DesktopOpener {
 public:
  // failed receives the error of a run that did not succeed (the error box).
  explicit DesktopOpener(std::function<void(const std::string& error)> failed,
                         std::string program = "xdg-open");
  // Waits for the openers still running.
  ~DesktopOpener();
  void open(const std::string& target);

 private:
  std::function<void(const std::string&)> failed_;
  std::string program_;
  CancelSource cancel_{Context::background()};
  TaskSet tasks_;
};

}  // namespace vc::tray

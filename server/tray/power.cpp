/*
 * Holds the sleep lock through one child process, whose endless sleep keeps the lock until the
 * child is killed.
 */
#include "tray/power.h"

namespace vc::tray {

void PowerRequest::set(bool on) {
  if (!on) {
    child_.reset();  // kills its group and reaps it
    return;
  }
  // A repeated "on" keeps the running child.
  if (child_) return;
  auto p =
      platform::Process::spawn({.program = program_,
                                .args = {"--what=sleep", "--mode=block",
                                         "--why=VellumCast is streaming", "sleep", "infinity"}});
  // After a failed start child_ stays empty, so the next "on" tries again.
  if (p) child_.emplace(std::move(*p));
}

}  // namespace vc::tray

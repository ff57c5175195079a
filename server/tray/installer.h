// What the package's maintainer scripts ask of the tray, as root: run the
// tray in the desktop user's own session (start it, stop it, store its
// start-at-sign-in choice, remove its data), and refuse to go on while a
// tray or server of this installation still runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/system.h"

namespace vc::tray {

// The tray's arguments for an installer action word ("stop", "start",
// "startup", "uninstall", "remove-data"); an unknown word is refused.
Result<std::vector<std::string>> desktop_action_args(std::string_view action, bool enable_login);

// Runs the tray at tray with the action's arguments as the desktop user:
// start launches it detached and returns; the others wait at most 15 s (no
// limit when this process already is that user).
Status desktop_action(std::string_view action, bool enable_login, const service::System& sys,
                      const std::string& tray);

// Fails while another process runs vellumcast-tray or vellumcast-server
// from install_dir (this process, and programs elsewhere, are passed over).
Status check_install_idle(const std::string& install_dir, pid_t self);

}  // namespace vc::tray

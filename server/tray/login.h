// Start at sign-in: an autostart entry, vellumcast-tray.desktop in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart), whose Exec line is
// the tray's own path, quoted and escaped.
#pragma once

#include <string>

#include "base/error.h"

namespace vc::tray {

// The autostart entry's path; an error when neither folder is known.
Result<std::string> autostart_file();
// The Exec value for the executable: in double quotes, with ", `, $ and the
// backslash escaped, then the entry's own escaping of the backslash.
std::string exec_value(const std::string& executable);
// Whether the entry exists and its Exec line names exactly this executable.
bool login_enabled(const std::string& executable);
// On: writes the entry (0644); off: deletes it, a missing one being no error.
Status set_login(bool on, const std::string& executable);

}  // namespace vc::tray

// The tray's port: the saved tray-port file, the port test and a free port,
// each listening as the server itself does (127.0.0.1, SO_REUSEADDR), so a
// server that just stopped, its connections in TIME_WAIT, is no conflict.
#pragma once

#include <string>

#include "base/error.h"

namespace vc::tray {

inline constexpr int kDefaultPort = 27587;

// The port in tray-port, trimmed; 27587 when it cannot be read or is no
// whole number from 1 to 65535.
int load_port(const std::string& data_dir);
// Writes the port and a line feed to tray-port (0600), making the folder.
Status save_port(const std::string& data_dir, int port);
// Listens on 127.0.0.1:port and closes at once: the listen error when the
// port is held.
Status port_test(int port);
// A port the system gives for 127.0.0.1.
Result<int> free_port();

}  // namespace vc::tray

// The child server's environment and the tray's per-user data folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vc::tray {

// The facts the six overrides take.
struct ChildPlace {
  std::string data_dir;
  int port = 0;
  std::string server_dir;  // the folder of vellumcast-server
  std::string tray_exe;    // the running tray's own path
};

// The base ("NAME=value" entries; the tray's own environment when unset)
// without any entry whose name, compared case-blind, is one of the six
// overrides, then the overrides: VELLUMCAST_EXIT_ON_STDIN_EOF=1,
// VELLUMCAST_INSTALL ("deb" for a tray under /usr, else "binary"),
// VELLUMCAST_DATA_DIR, VELLUMCAST_PORT, and VELLUMCAST_FFMPEG_PATH and
// VELLUMCAST_FFPROBE_PATH only when those programs lie beside the server
// (otherwise the base's own, or the server's search of PATH, stands).
std::vector<std::string> environment(const std::optional<std::vector<std::string>>& base,
                                     const ChildPlace& place);

// The per-user data folder: $XDG_DATA_HOME/vellumcast (a relative value is
// ignored), else $HOME/.local/share/vellumcast.
Result<std::string> default_data_dir();

}  // namespace vc::tray

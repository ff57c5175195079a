// Folders of the data folder made owner-only, whatever the umask.
#pragma once

#include <string>

#include "base/error.h"

namespace vc::io {

// Makes the folder and its missing parents, each one made here owner-only
// (0700); folders that exist keep their modes.
Status make_private_dirs(const std::string& path);

}  // namespace vc::io

// Whether a folder refuses new and changed files, in words for an error.
#pragma once

#include <optional>
#include <string>

namespace vc::io {

// Why no file can be made or changed in a folder, in the system's words:
// "Read-only file system" on a disk mounted read-only, "Permission denied"
// when its permissions refuse this process's user; nothing when they do
// not, or when the folder is not there.
std::optional<std::string> read_only_reason(const std::string& dir);

}  // namespace vc::io

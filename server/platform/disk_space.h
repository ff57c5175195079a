// Room on the volume that holds a folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vc::platform {

struct DiskSpace {
  uint64_t available = 0;  // free bytes this account may use
  uint64_t total = 0;      // the volume's size
};

// The folder must exist; otherwise the system's error ("statfs <path>: …").
Result<DiskSpace> disk_space(const std::string& folder);

}  // namespace vc::platform

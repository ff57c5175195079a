#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace vc::platform {

Result<DiskSpace> disk_space(const std::string& folder) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(folder.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(Error::from_errno(errno, "statfs " + folder));
  // f_bavail leaves out the blocks kept for the superuser, as the free space
  // available to the caller should.
  return DiskSpace{.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize,
                   .total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace vc::platform

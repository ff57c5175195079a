#include "base/read_only_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vc::io {

std::optional<std::string> read_only_reason(const std::string& dir) {
  // The effective user's rights, which a file made there would meet; search
  // too, since nothing can be made in a folder that cannot be passed.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return std::nullopt;
  const int err = errno;
  if (err != EROFS && err != EACCES && err != EPERM) return std::nullopt;
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

}  // namespace vc::io

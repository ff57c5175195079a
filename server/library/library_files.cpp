#include "library/library_files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/path.h"

namespace vc::library {
namespace {

// The path with every link resolved; nullopt when it does not exist.
Result<std::optional<std::string>> resolved(std::string_view p) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(std::string(p).c_str(), nullptr),
                                                   &std::free);
  if (real) return std::optional<std::string>(real.get());
  if (errno == ENOENT) return std::optional<std::string>();
  return fail(Error::from_errno(errno, fmt::format("resolve {}", p)));
}

// Where openat2 is missing (an old kernel, a filter that refuses it): a
// plain open, then the path the descriptor really names must lie inside
// the resolved root.
Result<io::Fd> open_checked(int root_fd, std::string_view root, const std::string& rel, int flags) {
  io::Fd fd(::openat(root_fd, rel.c_str(), flags));
  if (!fd) return fail(Error::from_errno(errno, fmt::format("open {}/{}", root, rel)));
  char link[PATH_MAX];
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
  auto real_root = TRY(resolved(root));
  if (n <= 0 || !real_root) return fail(kOutsideLibrary);
  TRY(library_relative(*real_root, std::string_view(link, static_cast<size_t>(n))));
  return fd;
}

}  // namespace

Result<std::string> library_relative(std::string_view root, std::string_view media_path) {
  const std::string r = path::clean(root);
  const std::string p = path::clean(media_path);
  if (!r.starts_with('/') || !p.starts_with('/')) return fail(kOutsideLibrary);
  if (p == r) return std::string(".");
  // Cleaning took out every ".." an absolute path can hold, so below the
  // root means the root and a separator in front.
  const std::string prefix = r == "/" ? r : r + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) return fail(kOutsideLibrary);
  return p.substr(prefix.size());
}

Result<io::Fd> open_library_file(std::string_view root, std::string_view media_path) {
  const std::string rel = TRY(library_relative(root, media_path));
  const std::string root_text(root);
  io::Fd root_fd(::open(root_text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) return fail(Error::from_errno(errno, fmt::format("open library root {}", root)));

  // Non-blocking so that a named pipe fails the check below instead of
  // waiting for a writer; cleared again for the regular file.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  io::Fd fd(static_cast<int>(::syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how)));
  if (!fd && (errno == ENOSYS || errno == EPERM)) {
    fd = TRY(open_checked(root_fd.get(), root, rel, flags));
  } else if (!fd) {
    return fail(Error::from_errno(errno, fmt::format("open {}", media_path)));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(kNotRegularFile);
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Status validate_library_path(std::string_view root, std::string_view media_path) {
  TRY(library_relative(root, media_path));
  auto real_root = TRY(resolved(root));
  if (!real_root) return ok();
  auto real_path = TRY(resolved(media_path));
  if (!real_path) return ok();
  TRY(library_relative(*real_root, *real_path));
  return ok();
}

}  // namespace vc::library

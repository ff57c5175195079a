/*
 * Does the folder and file work with POSIX calls, while the network sign-in calls fail at once
 * with a fixed text and code. with_code hangs a WindowsCode detail on an error and windows_code
 * reads it back, so a caller can classify a failure without parsing its text. No state is kept
 * between calls.
 */
#include "platform/share_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace vc::platform {
namespace {

constexpr std::string_view kNoNetworkSignIn = "network sign-in is not available on this system";

Error with_code(Error e, uint32_t code) {
  return std::move(e).with_detail(std::make_shared<WindowsCode>(code));
}

}  // namespace

Error windows_error(uint32_t code, std::string message) {
  return with_code(Error(ErrorKind::Unavailable, std::move(message)), code);
}

std::optional<uint32_t> windows_code(const Error& err) {
  if (const auto* c = err.as<WindowsCode>()) return c->code;
  return std::nullopt;
}

Status connect_share(const std::string&, const std::string&, const std::string&) {
  return fail(windows_error(kWinNotSupported, std::string(kNoNetworkSignIn)));
}

Status cancel_share(const std::string&) {
  return fail(windows_error(kWinNotSupported, std::string(kNoNetworkSignIn)));
}

Status stat_dir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return ok();
  // Saved at once: building the error and its text may change errno, and the access test below
  // still needs it.
  const int err = errno;
  Error e = Error::from_errno(err, "stat " + path);
  if (err == EACCES || err == EPERM) return fail(with_code(std::move(e), kWinAccessDenied));
  return fail(std::move(e));
}

Status secure_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "create " + path));
  // Done on each call, since create_directories succeeds on a folder that exists and leaves its
  // mode as it was.
  if (::chmod(path.c_str(), 0700) != 0) return fail(Error::from_errno(errno, "chmod " + path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  if (!S_ISDIR(st.st_mode)) return fail(Error::invalid(path + " is not a folder"));
  // Root may change the mode of a folder it does not own, so the chmod above proves nothing about
  // the owner.
  if (st.st_uid != ::geteuid())
    return fail(Error(ErrorKind::PermissionDenied, path + " belongs to another user"));
  return ok();
}

Result<int> create_private_file(const std::string& path) {
  // With O_CREAT, O_EXCL refuses a name already taken, even by a link, so past this point the file
  // is one this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(Error::from_errno(errno, "create " + path));
  struct stat st {};
  // The umask may only narrow 0600; fchmod makes the mode exact all the same.
  if (::fchmod(fd, 0600) != 0 || ::fstat(fd, &st) != 0) {
    // Made before close and unlink, which may overwrite errno.
    Error e = Error::from_errno(errno, "secure " + path);
    ::close(fd);
    ::unlink(path.c_str());
    return fail(std::move(e));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(Error(ErrorKind::PermissionDenied, path + " belongs to another user"));
  }
  return fd;
}

bool drive_missing(std::string_view) {
  return false;
}

}  // namespace vc::platform

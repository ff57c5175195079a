/*
 * Appends to one file and, when a write finds the byte count at or past the limit, first moves
 * that file aside and opens a fresh one. The count is read from the file on opening and advanced
 * by each write, under the same mutex as the descriptor.
 */
#include "platform/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace vc::platform {

Result<std::unique_ptr<RotatingLog>> RotatingLog::open(std::string path, int64_t limit,
                                                       RenameFn rename, mode_t mode) {
  if (!rename) rename = [](const char* a, const char* b) { return ::rename(a, b); };
  std::unique_ptr<RotatingLog> log(
      new RotatingLog(std::move(path), limit, std::move(rename), mode));
  std::lock_guard lock(log->mu_);
  // Bytes left by an earlier run count towards the limit at once, because open_file takes the size
  // from fstat.
  TRY(log->open_file());
  return log;
}

RotatingLog::~RotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

Status RotatingLog::open_file() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path_));
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) size_ = st.st_size;
  return ok();
}

int64_t RotatingLog::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

Status RotatingLog::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (size_ >= limit_) {
    const std::string old = path_ + ".1";
    ::unlink(old.c_str());
    // The open descriptor follows the renamed file, so without the reopening below, new lines
    // would keep landing in the ".1" file.
    if (rename_(path_.c_str(), old.c_str()) == 0) {
      ::close(fd_);
      fd_ = -1;
      TRY(open_file());
    }
    // Otherwise the current file stays open and takes this write; the move
    // is tried again next time.
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "write " + path_));
    done += static_cast<size_t>(n);
    size_ += n;
  }
  return ok();
}

}  // namespace vc::platform

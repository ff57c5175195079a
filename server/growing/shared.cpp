/*
 * Opens files for reading while another process may still change them, and reads them in sequence,
 * at an offset or whole. Each call checks that the descriptor is still held, so use after close()
 * gives an error. Nothing here locks; Stream takes the descriptor over and guards it with its own
 * mutex.
 */
#include "growing/shared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "winpath/winpath.h"

namespace vc::growing {

Result<SharedFile> open_shared(const std::string& path) {
  // Keeps the error but puts the caller's path in front, so the long form never shows.
  auto opened = [&](const Error& e) {
    return Error(e).with_message("open " + path + ": " + e.message());
  };
  auto long_form = winpath::extended(path);
  if (!long_form) return fail(opened(long_form.error()));
  // NOTE: an open descriptor here never blocks the writer's renames and
  // deletes, so a plain read-only open shares the file as the writer needs.
  int fd;
  do {
    fd = ::open(long_form->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::from_errno(errno, "open " + path));
  return SharedFile(io::Fd(fd), path);
}

// Returns what is there up to the end met while reading; a growing file may gain more afterwards.
Result<std::string> read_shared(const std::string& path) {
  SharedFile f = TRY(open_shared(path));
  auto bytes = io::read_all(f);
  // Read-only: a failed close loses nothing, and the read's outcome is what
  // the caller asked for.
  (void)f.close();
  return bytes;
}

Result<size_t> SharedFile::read(std::span<char> buf) {
  if (!fd_) return fail(Error::from_errno(EBADF, "read " + name_));
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(Error::from_errno(errno, "read " + name_));
  }
}

// Loops because one pread may return less than asked. At the end of the file it returns the count
// so far, possibly 0.
Result<size_t> SharedFile::read_at(int64_t offset, std::span<char> buf) {
  if (!fd_) return fail(Error::from_errno(EBADF, "read " + name_));
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read " + name_));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Result<int64_t> SharedFile::size() const {
  struct stat st {};
  if (!fd_ || ::fstat(fd_.get(), &st) != 0)
    return fail(Error::from_errno(fd_ ? errno : EBADF, "stat " + name_));
  return static_cast<int64_t>(st.st_size);
}

Status SharedFile::close() {
  if (!fd_) return fail(Error::from_errno(EINVAL, "close " + name_));
  // Given up before closing, so a second close() gets EINVAL and cannot hit a reused number.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno, "close " + name_));
  return ok();
}

}  // namespace vc::growing

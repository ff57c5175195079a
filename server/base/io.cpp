/*
 * Moves bytes between memory, streams, descriptors and files, reporting failures as Result or
 * Status. Descriptor reads and writes are retried when interrupted; write_fd and the positioned
 * reads also go on after a short count, while a stream read hands it back for read_all to loop on.
 * The whole-file helpers build on the same reader and writer, with an Fd owning the descriptor.
 */
#include "base/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "base/path.h"
#include "base/private_dirs.h"

namespace vc::io {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> read_all(Reader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = TRY(r.read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<size_t> FdReader::read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return fail(Error::from_errno(errno, "read"));
  }
}

Result<size_t> BytesReaderAt::read_at(int64_t offset, std::span<char> buf) {
  if (offset < 0) return fail(Error::invalid("read at a negative offset"));
  // Checked before the copy, since string_view::copy throws when the position is past the size.
  // With 10 bytes, offset 8 and room for 4, the copy is clamped to 2.
  if (static_cast<uint64_t>(offset) >= data_.size()) return size_t{0};
  return data_.copy(buf.data(), buf.size(), static_cast<size_t>(offset));
}

Result<size_t> FdReaderAt::read_at(int64_t offset, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n =
        ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read"));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status read_full_at(ReaderAt& src, int64_t offset, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = TRY(src.read_at(offset + static_cast<int64_t>(done), buf.subspan(done)));
    // Zero with room left in buf means the source has ended; going on would loop forever.
    if (n == 0) return fail(kUnexpectedEof);
    done += n;
  }
  return ok();
}

Status Writer::write_pieces(std::span<const std::string_view> pieces) {
  std::string joined;
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  joined.reserve(size);
  for (std::string_view p : pieces) joined.append(p);
  return write(joined);
}

Status write_fd(int fd, std::span<const std::string_view> pieces, const char* what) {
  // pieces[next] is written up to done; the system takes at most IOV_MAX
  // pieces a call, and may take fewer bytes than it was given.
  size_t next = 0, done = 0;
  while (next < pieces.size()) {
    iovec iov[IOV_MAX];
    int count = 0;
    for (size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
      const std::string_view p = i == next ? pieces[i].substr(done) : pieces[i];
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) return ok();  // only empty pieces were left
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, what));
    }
    if (n == 0) return fail(Error::internal(std::string(what) + ": nothing was written"));
    // Moves next and done past the n bytes taken. For "abc", "de" and n = 4, the first piece uses
    // 3, the second gets 1, and the next call sends "e". Empty pieces are stepped over even when
    // left is 0.
    for (auto left = static_cast<size_t>(n); next < pieces.size();) {
      const size_t rest = pieces[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      done = 0;
      ++next;
    }
  }
  return ok();
}

Status FdWriter::write(std::string_view data) {
  return write_fd(fd_.get(), std::span(&data, 1), "write");
}

Status FdWriter::write_pieces(std::span<const std::string_view> pieces) {
  return write_fd(fd_.get(), pieces, "write");
}

Result<std::string> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + path));
  FdReader r(std::move(fd));
  return read_all(r);
}

// Tries the deepest directory first and climbs only on ENOENT: for a/b/c with just a present, the
// recursion makes a/b, then the last mkdir makes c. Directories already there keep their mode.
Status make_private_dirs(const std::string& p) {
  if (p.empty()) return ok();
  if (::mkdir(p.c_str(), 0700) == 0) return ok();
  if (errno == EEXIST) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(Error::from_errno(ENOTDIR, "create " + p));
  }
  if (errno != ENOENT) return fail(Error::from_errno(errno, "create " + p));
  const std::string parent(path::dir(p));
  // Stops the recursion at a path that is its own parent.
  if (parent.empty() || parent == p) return fail(Error::from_errno(ENOENT, "create " + p));
  TRY(make_private_dirs(parent));
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return ok();
  return fail(Error::from_errno(errno, "create " + p));
}

Status write_file_atomic(const std::string& path, std::string_view data, int mode) {
  static std::atomic<uint64_t> counter{0};
  // The pid separates processes and the counter separates calls within one; staying in the
  // target's directory matters because rename cannot cross file systems.
  std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return fail(Error::from_errno(errno, "create " + tmp));
  FdWriter w(std::move(fd));
  if (auto st = w.write(data); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on a
  // file with missing contents.
  if (::fsync(w.fd().get()) != 0) {
    // unlink may overwrite errno, so it is saved first.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, "sync " + tmp));
  }
  w.fd().reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(e, "rename " + tmp));
  }
  return ok();
}

}  // namespace vc::io

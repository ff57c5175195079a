// Byte streams: the small reader/writer pair that child-process pipes, file
// readers and HTTP bodies share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::io {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status write(std::string_view data) = 0;
  // Writes the pieces one after the other, all of them or fails: by
  // default as one write of them joined; a descriptor's writer hands them
  // to the system as they are, without joining them first.
  virtual Status write_pieces(std::span<const std::string_view> pieces);
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Collects everything written to it.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    buf_.append(data);
    return ok();
  }
  const std::string& str() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    data_.copy(buf.data(), n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Random access: reads at an offset without moving any position, so one
// source can serve several readers at once.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to buf.size() bytes at offset; fewer only at the end, 0 past it.
  virtual Result<size_t> read_at(int64_t offset, std::span<char> buf) = 0;
};

// Random access to bytes held elsewhere (the bytes must outlive it).
class BytesReaderAt final : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Reads exactly buf.size() bytes at offset; a source that ends first gives
// kUnexpectedEof.
Status read_full_at(ReaderAt& src, int64_t offset, std::span<char> buf);
inline const Sentinel kUnexpectedEof{ErrorKind::Internal, "unexpected EOF"};

// Reads a whole stream.
Result<std::string> read_all(Reader& r);

// A file descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reader and writer over a descriptor (retrying EINTR).
class FdReader final : public Reader {
 public:
  explicit FdReader(Fd fd) : fd_(std::move(fd)) {}
  Result<size_t> read(std::span<char> buf) override;
  Fd& fd() { return fd_; }

 private:
  Fd fd_;
};

// Positioned reads (pread) on a descriptor someone else owns.
class FdReaderAt final : public ReaderAt {
 public:
  explicit FdReaderAt(int fd) : fd_(fd) {}
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override;

 private:
  int fd_;
};

// Writes all of the pieces, one after the other, to a descriptor someone
// else owns (retrying EINTR and short writes); what names the write in an
// error.
Status write_fd(int fd, std::span<const std::string_view> pieces, const char* what);

class FdWriter final : public Writer {
 public:
  explicit FdWriter(Fd fd) : fd_(std::move(fd)) {}
  Status write(std::string_view data) override;
  Status write_pieces(std::span<const std::string_view> pieces) override;
  Fd& fd() { return fd_; }

 private:
  Fd fd_;
};

// Whole-file helpers. write_file_atomic writes to a temporary name beside
// the target and renames it into place, so readers never see half a file.
Result<std::string> read_file(const std::string& path);
Status write_file_atomic(const std::string& path, std::string_view data, int mode = 0644);

}  // namespace vc::io

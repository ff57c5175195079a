// Files that another process may go on writing, renaming or deleting while
// the server reads them: segments FFmpeg is still growing, playlists it
// replaces after every segment, recordings in progress.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace vc::growing {

// A file opened for reading that never stands in its writer's way.
class SharedFile final : public io::Reader, public io::ReaderAt {
 public:
  SharedFile(io::Fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

  Result<size_t> read(std::span<char> buf) override;
  // Reads at an offset without moving the position; fewer bytes only at the end.
  Result<size_t> read_at(int64_t offset, std::span<char> buf) override;
  Result<int64_t> size() const;
  // The descriptor, still owned here (for fstat and the like).
  int descriptor() const { return fd_.get(); }
  // A second close is an invalid-argument error.
  Status close();
  // The path the caller opened, never the long form handed to the system.
  const std::string& name() const { return name_; }
  // Hands the descriptor over; the file is closed here afterwards.
  io::Fd release() && { return std::move(fd_); }

 private:
  io::Fd fd_;
  std::string name_;
};

// Opens an existing file for reading only. Errors are "open <path>: …"
// with the caller's path.
Result<SharedFile> open_shared(const std::string& path);
// The whole file through open_shared.
Result<std::string> read_shared(const std::string& path);

}  // namespace vc::growing

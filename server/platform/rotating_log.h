// An append-only log file that moves aside to "<path>.1" once it has reached
// its limit: the server's service log and the tray's log of its child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace vc::platform {

inline constexpr int64_t kLogLimit = 20971520;  // 20 MiB

// When moving the file aside fails, writing goes on into the current file
// and the move is tried again on the next write, so no line is lost. A
// write is never split, so the file may pass its limit by one write.
class RotatingLog final : public io::Writer {
 public:
  using RenameFn = std::function<int(const char* from, const char* to)>;
  // Opens (creating with mode, appending) the file at path.
  static Result<std::unique_ptr<RotatingLog>> open(std::string path, int64_t limit = kLogLimit,
                                                   RenameFn rename = nullptr, mode_t mode = 0600);
  ~RotatingLog() override;
  Status write(std::string_view data) override;
  int64_t size() const;

 private:
  RotatingLog(std::string path, int64_t limit, RenameFn rename, mode_t mode)
      : path_(std::move(path)), limit_(limit), rename_(std::move(rename)), mode_(mode) {}
  Status open_file();  // with mu_ held

  mutable std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  const std::string path_;
  int64_t size_ = 0;  // guarded by mu_
  const int64_t limit_;
  RenameFn rename_;
  const mode_t mode_;
};

}  // namespace vc::platform

// File-system change notices: one watch covers the direct entries of one
// directory. The Linux implementation is inotify; tests script their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::platform {

// Kinds of change, as a bit set.
enum FsChange : unsigned {
  kFsCreated = 1,
  kFsWritten = 2,
  kFsRemoved = 4,
  kFsRenamed = 8,
  kFsAttrib = 16,
};

struct FsEvent {
  std::string path;  // the entry that changed
  unsigned changes = 0;
};

// The facility lost notices (its queue overflowed).
inline const Sentinel kFsOverflow{ErrorKind::Internal, "filesystem watcher dropped events"};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches one directory. Out of watches: an error whose sys_errno() is
  // ENOSPC; out of descriptors: EMFILE or ENFILE.
  virtual Status add(const std::string& dir) = 0;
  virtual Status remove(const std::string& dir) = 0;
  // The next event or error, waiting up to timeout; nothing when none came.
  virtual std::optional<std::variant<FsEvent, Error>> next(Duration timeout) = 0;
};

// The system's notifier; an error when the facility is unavailable.
Result<std::unique_ptr<Notifier>> new_notifier();

}  // namespace vc::platform

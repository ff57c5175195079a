// The server's own recordings as library files: which files a finished
// recording owns, and deleting them. The routes that delete library media
// split these off before the rest goes to the apps.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::dvr {

// A finished recording ("done" or "partial") that owns a file.
struct OwnedRecording {
  std::string path;
  std::string state;
  int64_t bytes = 0;
};

// What a delete of owned files did. error is set when it stopped early; the
// recordings counted before it stay deleted.
struct DeletedRecordings {
  int64_t count = 0;
  int64_t bytes = 0;
  std::optional<Error> error;
};

// The refusals of the recording service, mapped to answers by the API.
inline const Sentinel kInvalidRecordingRequest{ErrorKind::Invalid, "invalid recording request"};
inline const Sentinel kRecordingNotFound{ErrorKind::NotFound, "recording not found"};
inline const Sentinel kRecordingUnavailable{ErrorKind::Unavailable, "recording is unavailable"};
inline const Sentinel kRecordingPermission{ErrorKind::PermissionDenied,
                                           "recording permission required"};

class RecordingFiles {
 public:
  virtual ~RecordingFiles() = default;
  // Nothing on a server with a recorder; else its refusal. The delete
  // routes ask it first: with a recorder and no apps, its own recordings
  // are the one thing that can be deleted.
  virtual Status usable() const = 0;
  // The finished recordings whose stored path is one of paths.
  virtual Result<std::vector<OwnedRecording>> owned_paths(const Context& ctx,
                                                          std::span<const std::string> paths) = 0;
  // Deletes the owned files at paths (a file already gone is fine), marks
  // their recordings deleted with the record-again choice and has the
  // scanner look at each path again.
  virtual DeletedRecordings delete_paths(const Context& ctx, std::span<const std::string> paths,
                                         bool record_again) = 0;
};

}  // namespace vc::dvr

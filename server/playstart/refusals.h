// The ways a play start refuses, each a sentinel whose kind says what sort
// of refusal it is and whose message is the sentence players are shown.
// Errors of the services the start calls come back unchanged, except that
// a session that did not start says so (SessionNotStarted).
#pragma once

#include <array>
#include <memory>
#include <utility>

#include "base/error.h"

namespace vc::playstart {

// Without a database (a frame built for its document only).
inline const Sentinel kNoDatabase{ErrorKind::Unavailable, "playback not available"};
// The file: no such row, or the viewer may not see it (hidden is answered
// exactly as missing).
inline const Sentinel kFileNotFound{ErrorKind::NotFound, "file not found"};
inline const Sentinel kFileMissing{ErrorKind::Conflict, "file is missing from disk"};
// Outside its library as written or once links are resolved.
inline const Sentinel kOutsideLibrary{ErrorKind::PermissionDenied, "file is outside its library"};
inline const Sentinel kNotProbed{ErrorKind::Invalid, "file has not been probed yet"};
// The probe ran and failed; the message adds the probe's error.
inline const Sentinel kProbeFailed{ErrorKind::Invalid, "file could not be read"};
inline const Sentinel kProbeUnreadable{ErrorKind::Invalid, "stored probe data is unreadable"};
// FFmpeg follows a playlist to the files it names.
inline const Sentinel kPlaylistFile{ErrorKind::Invalid, "file is a playlist, not a video"};
// A quality switch whose generation the tracker no longer expects.
inline const Sentinel kStaleSwitch{ErrorKind::Conflict,
                                   "quality switch generation is stale; keep the current stream"};
inline const Sentinel kUploadFull{
    ErrorKind::Throttled,
    "remote upload limit is full; stop another stream or choose a lower quality"};
// An HLS play without a transcoder.
inline const Sentinel kNoTranscoder{ErrorKind::Unavailable, "transcoder not available"};
// A remote play while the upload limit is enforced and its play could not
// be recorded: unbooked, it would escape the limit.
inline const Sentinel kNoAccounting{ErrorKind::Unavailable,
                                    "playback accounting is unavailable; try again"};

// An HLS play asked to start at or past the end of the file.
inline const Sentinel kStartPastEnd{ErrorKind::Invalid, "the start is past the end of the file"};

// Every refusal above, for the callers that answer them.
inline constexpr std::array<const Sentinel*, 13> kRefusals{
    &kNoDatabase,   &kFileNotFound,    &kFileMissing,  &kOutsideLibrary, &kNotProbed,
    &kProbeFailed,  &kProbeUnreadable, &kPlaylistFile, &kStaleSwitch,    &kUploadFull,
    &kNoTranscoder, &kNoAccounting,    &kStartPastEnd};

// The detail of an error whose HLS session did not start: the manager's
// error, whose identity tells why (temporary storage, the session limits, a
// newer request of the play).
struct SessionNotStarted final : ErrorDetail {
  explicit SessionNotStarted(Error e) : cause(std::move(e)) {}
  Error cause;
};
inline Error session_not_started(Error cause) {
  Error out(cause.kind(), cause.message());
  return std::move(out).with_detail(std::make_shared<SessionNotStarted>(std::move(cause)));
}

}  // namespace vc::playstart

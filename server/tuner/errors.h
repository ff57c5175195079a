// The refusals of the tuner client. Their texts are shown to the admin as
// they are; callers test them with Error::is through any wrapping.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace vc::tuner {

inline const Sentinel kErrAddress{
    ErrorKind::Invalid,
    "enter an HDHomeRun LAN hostname or IP address, without a path or credentials"};
inline const Sentinel kErrNoResponse{ErrorKind::Unavailable, "the tuner did not respond"};
inline const Sentinel kErrUnsupported{
    ErrorKind::Invalid, "the address did not return a supported HTTP HDHomeRun device"};
inline const Sentinel kErrLineup{
    ErrorKind::Invalid,
    "the tuner returned an invalid channel lineup; the previous lineup was kept"};
// Returned by the identity checks of the callers, never by the client.
inline const Sentinel kErrDifferentDevice{
    ErrorKind::Conflict, "a different tuner is at this address; check its device ID"};

// Why a tuner refused a channel's stream; the error's text is the kind's
// name ("tuners_busy").
enum class StreamError { TunersBusy, TunerUnavailable, NoSignal, ProtectedChannel };

inline const Sentinel kStreamTunersBusy{ErrorKind::Conflict, "tuners_busy"};
inline const Sentinel kStreamTunerUnavailable{ErrorKind::Unavailable, "tuner_unavailable"};
inline const Sentinel kStreamNoSignal{ErrorKind::Unavailable, "no_signal"};
inline const Sentinel kStreamProtectedChannel{ErrorKind::PermissionDenied, "protected_channel"};

const Sentinel& sentinel_of(StreamError kind);
inline Error stream_error(StreamError kind) {
  return Error(sentinel_of(kind));
}
// The stream refusal err is (through wrapping), if it is one.
std::optional<StreamError> stream_error_of(const Error& err);
std::string_view to_string(StreamError kind);

}  // namespace vc::tuner

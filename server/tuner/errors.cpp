/*
 * Maps stream refusal kinds to their sentinels and back; the reverse lookup and the text both go
 * through sentinel_of, so the pairing lives in one switch.
 */
#include "tuner/errors.h"

namespace vc::tuner {

const Sentinel& sentinel_of(StreamError kind) {
  switch (kind) {
    case StreamError::TunersBusy:
      return kStreamTunersBusy;
    case StreamError::NoSignal:
      return kStreamNoSignal;
    case StreamError::ProtectedChannel:
      return kStreamProtectedChannel;
    case StreamError::TunerUnavailable:
      break;
  }
  // TunerUnavailable arrives here by its break, and a value outside the enum gets the same
  // sentinel.
  return kStreamTunerUnavailable;
}

std::optional<StreamError> stream_error_of(const Error& err) {
  // A new kind must be added to this list by hand, or its errors come back as nullopt.
  for (auto kind : {StreamError::TunersBusy, StreamError::TunerUnavailable, StreamError::NoSignal,
                    StreamError::ProtectedChannel})
    if (err.is(sentinel_of(kind))) return kind;
  return std::nullopt;
}

std::string_view to_string(StreamError kind) {
  return sentinel_of(kind).message;
}

}  // namespace vc::tuner

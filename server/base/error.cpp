/*
 * Builds Error values from system error numbers and adjusts them as they pass up a call chain.
 * from_errno sets kind, text and number together; the rvalue wrap and the with_ members then
 * replace a single field on an expiring Error and move the whole object out, so calls can be
 * chained and the other fields survive.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vc {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::Invalid:
      return "invalid";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::Conflict:
      return "conflict";
    case ErrorKind::UniqueViolation:
      return "unique violation";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::DiskFull:
      return "disk full";
    case ErrorKind::Throttled:
      return "throttled";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::Unauthenticated:
      return "unauthenticated";
    case ErrorKind::TooLarge:
      return "too large";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Canceled:
      return "canceled";
    case ErrorKind::DeadlineExceeded:
      return "deadline exceeded";
    case ErrorKind::Unsupported:
      return "unsupported";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

Error Error::from_errno(int err, std::string_view what) {
  ErrorKind kind = ErrorKind::Internal;
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      kind = ErrorKind::NotFound;
      break;
    case ENOSPC:
    case EDQUOT:
      kind = ErrorKind::DiskFull;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::PermissionDenied;
      break;
    case EEXIST:
      kind = ErrorKind::Conflict;
      break;
    case EINVAL:
      kind = ErrorKind::Invalid;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    // EWOULDBLOCK is the same number on Linux, so a case for it beside this one would not compile.
    case EAGAIN:
      kind = ErrorKind::Busy;
      break;
    case ENOSYS:
    case EOPNOTSUPP:
      kind = ErrorKind::Unsupported;
      break;
    // A number without a case stays Internal, yet callers can still tell it apart through
    // sys_errno().
    default:
      break;
  }
  std::string msg;
  // ENOENT with "open x" gives "open x: No such file or directory"; an empty what leaves just the
  // system's text.
  if (!what.empty()) {
    msg.append(what);
    msg.append(": ");
  }
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  msg.append(strerror_r(err, buf, sizeof buf));
  Error e(kind, std::move(msg));
  e.errno_ = err;
  return e;
}

Error Error::wrap(std::string_view prefix) const& {
  Error copy = *this;
  return std::move(copy).wrap(prefix);
}

Error Error::wrap(std::string_view prefix) && {
  // Built in a fresh string, so a prefix that views message_ itself stays readable while it is
  // copied.
  std::string msg;
  msg.reserve(prefix.size() + 2 + message_.size());
  msg.append(prefix);
  msg.append(": ");
  msg.append(message_);
  message_ = std::move(msg);
  return std::move(*this);
}

Error Error::with_message(std::string message) && {
  message_ = std::move(message);
  return std::move(*this);
}

Error Error::with_kind(ErrorKind kind) && {
  kind_ = kind;
  return std::move(*this);
}

Error Error::with_sqlite_code(int code) && {
  // The first nonzero code wins: adding 5 and later 6 leaves 5, while with_errno overwrites.
  if (sqlite_code_ == 0) sqlite_code_ = code;
  return std::move(*this);
}

Error Error::with_errno(int err) && {
  errno_ = err;
  return std::move(*this);
}

Error Error::with_retry_after(Duration d) && {
  retry_after_ = d;
  return std::move(*this);
}

Error Error::with_detail(std::shared_ptr<const ErrorDetail> detail) && {
  detail_ = std::move(detail);
  return std::move(*this);
}

}  // namespace vc

// The one error vocabulary of the server: every fallible call returns
// vc::Result<T> (a [[nodiscard]] std::expected<T, vc::Error>). An Error is a value: a message
// built by wrapping ("open sqlite: disk I/O error"), a kind that callers and
// the HTTP edge branch on, and optional facts carried up the chain unchanged
// (the SQLite result code, errno, a retry-after, a sentinel, a detail record).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vc {

using Duration = std::chrono::nanoseconds;

enum class ErrorKind {
  Internal,          // anything without a better kind; a 500 at the edge
  Invalid,           // bad input from a person or a peer
  NotFound,          // the thing asked for does not exist
  Conflict,          // a duplicate or a stale version
  UniqueViolation,   // SQLite unique/primary-key constraint
  Busy,              // SQLite busy: try the whole unit of work again
  DiskFull,          // no space left
  Throttled,         // too many tries; see retry_after()
  Unavailable,       // an outside service or facility is not usable now
  PermissionDenied,  // signed in but not allowed
  Unauthenticated,   // sign-in needed
  TooLarge,          // a body or a reply over its limit
  Timeout,           // a time limit of an outside call ran out
  Canceled,          // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  Unsupported,       // the platform cannot do this
};

std::string_view to_string(ErrorKind kind);

// A sentinel is a named error value with identity, tested with Error::is().
// Declare one per package where callers must branch on a particular failure:
//   inline const vc::Sentinel kNoRows{vc::ErrorKind::NotFound, "sql: no rows in result set"};
struct Sentinel {
  ErrorKind kind;
  std::string_view message;
};

// Base of package-specific detail records (an exit status, a throttle wait),
// found again with Error::as<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(const Sentinel& sentinel)
      : kind_(sentinel.kind), message_(sentinel.message), sentinel_(&sentinel) {}

  static Error internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }
  static Error invalid(std::string message) { return {ErrorKind::Invalid, std::move(message)}; }
  static Error not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  // errno → kind (ENOENT not found, ENOSPC disk full, EACCES permission…),
  // message "<what>: <strerror>".
  static Error from_errno(int err, std::string_view what);

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }

  // Prefixes the message: wrap("open sqlite") gives "open sqlite: <message>".
  // Kind and facts stay, so callers up the chain can still branch on them.
  Error wrap(std::string_view prefix) const&;
  Error wrap(std::string_view prefix) &&;
  // Replaces the whole message, keeping kind and facts.
  Error with_message(std::string message) &&;
  Error with_kind(ErrorKind kind) &&;

  bool is(const Sentinel& sentinel) const { return sentinel_ == &sentinel; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  // SQLite extended result code of the first SQLite error in the chain, 0 if none.
  int sqlite_code() const { return sqlite_code_; }
  Error with_sqlite_code(int code) &&;
  int sys_errno() const { return errno_; }
  Error with_errno(int err) &&;
  std::optional<Duration> retry_after() const { return retry_after_; }
  Error with_retry_after(Duration d) &&;

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(detail_.get());
  }
  Error with_detail(std::shared_ptr<const ErrorDetail> detail) &&;

 private:
  ErrorKind kind_ = ErrorKind::Internal;
  std::string message_;
  const Sentinel* sentinel_ = nullptr;
  int sqlite_code_ = 0;
  int errno_ = 0;
  std::optional<Duration> retry_after_;
  std::shared_ptr<const ErrorDetail> detail_;
};

// A Result is a std::expected that the compiler will not let a caller drop:
// an ignored Result is an ignored failure. Everything of std::expected works
// as before (values, std::unexpected, value_or, and_then…); results of the
// monadic calls, which are plain std::expected, convert back implicitly.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(const Sentinel& s) {
  return std::unexpected<Error>(Error(s));
}

// Success value for Status-returning functions: `return vc::ok();`
inline Status ok() {
  return {};
}

namespace detail {
template <class T>
T take_value(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take_value(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace vc

// TRY(expr): evaluates a Result; on error returns it from the enclosing
// function, otherwise yields the value (nothing for Status).
#define TRY(expr)                                                                                 \
  ({                                                                                              \
    auto vc_try_result = (expr);                                                                  \
    if (!vc_try_result.has_value()) return ::std::unexpected(::std::move(vc_try_result).error()); \
    ::vc::detail::take_value(::std::move(vc_try_result));                                         \
  })

// TRY_WRAP(expr, "prefix"): as TRY, wrapping the error as "prefix: <error>".
#define TRY_WRAP(expr, prefix)                                                    \
  ({                                                                              \
    auto vc_try_wrapped = (expr);                                                 \
    if (!vc_try_wrapped.has_value())                                              \
      return ::std::unexpected(::std::move(vc_try_wrapped).error().wrap(prefix)); \
    ::vc::detail::take_value(::std::move(vc_try_wrapped));                        \
  })

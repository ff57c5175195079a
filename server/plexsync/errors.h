// The error record of every Plex sync operation: a kind the routes answer
// as 404, 422, 409 or 502 and a lower-case reason code, carried as the
// detail of a vc::Error whose text is "plex: <code>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vc::plexsync {

enum class Kind { NotFound = 1, Invalid = 2, Conflict = 3, Upstream = 4 };

struct Error final : ErrorDetail {
  Kind kind = Kind::Upstream;
  std::string code;
  Duration retry_after{0};
  int status_code = 0;  // of the failed Plex answer, when there was one
};

vc::Error sync_error(Kind kind, std::string code, Duration retry_after = Duration{0},
                     int status = 0);
// The Plex sync detail of err, or nullptr.
const Error* sync_error_of(const vc::Error& err);

// err as a Plex sync error: itself when it is one; a Plex client failure as
// Upstream with the client's kind, wait and status; anything else as
// Upstream "canceled", "timeout" or "unknown".
vc::Error plex_failed(const vc::Error& err);
// The reason code of any error ("internal_error" for an unknown one).
std::string reason_code(const vc::Error& err);
// Worth trying again later: "timeout", "transport", "rate_limit",
// "response_read", or "http" with a 5xx status.
bool retryable_plex_error(const vc::Error& err);
// 2n lower-case hex digits from n secure random bytes.
Result<std::string> random_hex(size_t n);

// Database time text (UTC, three millisecond digits, "Z").
std::string stamp(Time t);

}  // namespace vc::plexsync

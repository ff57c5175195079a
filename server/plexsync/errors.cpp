/*
 * Builds the errors of Plex sync and reads them back. sync_error puts the reason code both in the
 * text and in a typed detail; the other helpers look for that detail first and fall back to what
 * the Plex client says about the error. An error that was converted once therefore keeps its code,
 * wait and status however often it passes through plex_failed.
 */
#include "plexsync/errors.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "db/time_text.h"
#include "plex/client.h"

namespace vc::plexsync {

vc::Error sync_error(Kind kind, std::string code, Duration retry_after, int status) {
  ErrorKind k = ErrorKind::Unavailable;
  switch (kind) {
    case Kind::NotFound:
      k = ErrorKind::NotFound;
      break;
    case Kind::Invalid:
      k = ErrorKind::Invalid;
      break;
    case Kind::Conflict:
      k = ErrorKind::Conflict;
      break;
    case Kind::Upstream:
      k = ErrorKind::Unavailable;
      break;
  }
  auto detail = std::make_shared<Error>();
  detail->kind = kind;
  detail->code = code;
  detail->retry_after = retry_after;
  detail->status_code = status;
  return vc::Error(k, fmt::format("plex: {}", code)).with_detail(std::move(detail));
}

const Error* sync_error_of(const vc::Error& err) {
  return err.as<Error>();
}

vc::Error plex_failed(const vc::Error& err) {
  if (sync_error_of(err)) return err;
  if (const auto* p = plex::failure_of(err))
    return sync_error(Kind::Upstream, p->kind, p->retry_after, p->status_code);
  return sync_error(Kind::Upstream, plex::error_kind(err));
}

std::string reason_code(const vc::Error& err) {
  if (const auto* s = sync_error_of(err)) return s->code;
  std::string k = plex::error_kind(err);
  return k == "unknown" ? "internal_error" : k;
}

// The code alone settles the first four cases. For "http" the status decides, from the sync detail
// or else from the client's failure: 503 is worth another try, 404 is not, and with neither source
// the status stays 0 and the answer is no.
bool retryable_plex_error(const vc::Error& err) {
  const std::string code = reason_code(err);
  if (code == "timeout" || code == "transport" || code == "rate_limit" || code == "response_read")
    return true;
  if (code != "http") return false;
  int status = 0;
  if (const auto* s = sync_error_of(err))
    status = s->status_code;
  else if (const auto* p = plex::failure_of(err))
    status = p->status_code;
  return status >= 500 && status <= 599;
}

Result<std::string> random_hex(size_t n) {
  auto b = TRY(crypto::random_bytes(n));
  return crypto::hex_encode(b);
}

std::string stamp(Time t) {
  return db::format_time(t);
}

}  // namespace vc::plexsync

// Short-lived tokens made from a session for clients that cannot send the
// cookie or a bearer header with every request: media (players, subtitle
// and image loaders), cast (a TV receiver) and offline (one download).
//
// A token names its session only by the SHA-256 of the session token and
// carries an expiry, signed with the server's media key:
//
//   prefix ‖ base64url(payload) ‖ "." ‖ base64url(tag)      (no padding)
//   payload = expiry (Unix seconds, int64 big-endian)
//             ‖ SHA-256(session token)                       (32 bytes)
//             ‖ download record id                           (offline only, 1-64 bytes)
//   tag     = HMAC-SHA256(media key, prefix ‖ payload), first 16 bytes
//
// The prefix is signed too, so a token of one kind never passes as another.
// Every use reads the session again: a token dies with its session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vc::auth {

inline constexpr std::string_view kMediaTokenPrefix = "m1.";
inline constexpr std::string_view kCastTokenPrefix = "c1.";
inline constexpr std::string_view kOfflineTokenPrefix = "o1.";

inline constexpr Duration kMediaTokenLife = std::chrono::hours(6);
inline constexpr Duration kCastTokenLife = std::chrono::hours(12);
inline constexpr Duration kOfflineTokenLife = std::chrono::hours(6);

// The longest download record id an offline token carries.
inline constexpr size_t kMaxOfflineRecordBytes = 64;
// The shortest media key accepted, in bytes.
inline constexpr size_t kMinMediaKeyBytes = 16;

// One text per kind for every refusal of the token itself, and for a token
// whose session has ended: which check failed is never told.
inline const Sentinel kBadMediaToken{ErrorKind::Unauthenticated, "invalid or expired media token"};
inline const Sentinel kBadCastToken{ErrorKind::Unauthenticated, "invalid or expired cast token"};
inline const Sentinel kBadOfflineToken{ErrorKind::Unauthenticated,
                                       "invalid or expired offline token"};
inline const Sentinel kBadOfflineRecord{ErrorKind::Invalid, "offline token: bad record ID"};
inline const Sentinel kBadMediaKey{ErrorKind::Invalid,
                                   "media token key must be at least 16 hex-encoded bytes"};

// A token made for a client and the second it stops working.
struct SignedToken {
  std::string token;
  Time expires_at;
};

// 32 bytes from the secure random source as 64 lower-case hex digits. A
// failing random source ends the process: no key is safe to make then.
std::string new_media_key();

bool is_cast_token(std::string_view text);
bool is_offline_token(std::string_view text);

}  // namespace vc::auth

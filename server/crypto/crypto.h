// The small cryptographic vocabulary that tokens, password hashes, passkeys,
// push and restore keys share: secure random bytes, lower-case hex, SHA-256,
// HMAC-SHA256, strict base64 and base64url, and comparison in constant time.
// Byte strings are std::string (any byte values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::crypto {

// Fills out from the system's secure random source.
Status fill_random(std::span<uint8_t> out);
// n bytes from the system's secure random source.
Result<std::string> random_bytes(size_t n);

// Two lower-case hex digits per byte.
std::string hex_encode(std::string_view bytes);
// Only what hex_encode writes: an even number of lower-case hex digits.
Result<std::string> hex_decode(std::string_view text);

// Looks up the digest algorithms once, so that a process which lets go of
// its start-up's pages afterwards does not run OpenSSL's lookup again on its
// first request; without it the first digest looks them up.
void prepare();

// The 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// The SHA-256 digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);
// The 32-byte HMAC-SHA256 of data under key (RFC 2104).
std::string hmac_sha256(std::string_view key, std::string_view data);

enum class Padding { Padded, Unpadded };

// Base64 in the standard alphabet (RFC 4648 section 4).
std::string base64_encode(std::string_view bytes, Padding padding);
// Strict: only the alphabet, no white space, padding exactly as asked for
// (Padded needs it, Unpadded refuses it) and no stray bits in the last
// character, so each byte string has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text, Padding padding);

// Base64 in the URL and file-name safe alphabet (RFC 4648 section 5).
std::string base64url_encode(std::string_view bytes, Padding padding);
// Strict in the same way as base64_decode.
Result<std::string> base64url_decode(std::string_view text, Padding padding);

// True when a and b hold the same bytes. For equal lengths every byte is
// compared whatever the earlier ones were; lengths are not secret.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace vc::crypto

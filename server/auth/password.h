// Password hashes in the text form
// "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>", salt and key in
// standard base64 without padding. New hashes use fixed parameters; a stored
// hash is checked with the parameters written in it, so older hashes keep
// working when the parameters change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::auth {

struct HashParams {
  uint32_t memory_kib;
  uint32_t passes;
  uint32_t lanes;
};

// The parameters of every new hash: 64 MiB, 3 passes, 2 lanes.
inline constexpr HashParams kNewHashParams{65536, 3, 2};
inline constexpr size_t kSaltBytes = 16;
inline constexpr size_t kKeyBytes = 32;

// A new hash with the fixed parameters and a fresh random salt. A password
// under 8 code points is refused with an Invalid error.
Result<std::string> hash_password(std::string_view password);
// hash_password under other parameters (tests and benchmarks use cheap ones).
Result<std::string> hash_password_with(std::string_view password, const HashParams& params);

// True when password matches the stored hash text. Anything unreadable, and
// any cost outside what this server would ever write (memory above 1 GiB,
// more than 16 passes or lanes, salt under 8 or key under 16 bytes), is
// false: a damaged or planted row must not make a sign-in allocate gigabytes.
bool verify_password(std::string_view stored, std::string_view password);

// A well-formed hash with the fixed parameters that no password matches (zero
// salt and key), for spending a real check's time on an unknown name.
const std::string& dummy_hash();

}  // namespace vc::auth

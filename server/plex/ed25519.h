// Ed25519 (RFC 8032) over OpenSSL: the public key of a seed, a signature and
// its check. The device key signs with it and the fake account service
// checks what it signed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::plex::ed25519 {

// The 32-byte public key of a 32-byte seed.
Result<std::string> public_key(std::string_view seed);
// The 64-byte signature of data under the seed's key.
Result<std::string> sign(std::string_view seed, std::string_view data);
// Whether signature is the public key's signature of data.
bool verify(std::string_view public_key, std::string_view data, std::string_view signature);

}  // namespace vc::plex::ed25519

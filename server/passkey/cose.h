// COSE public keys (the credential keys authenticators report) and the
// signature checks of the ten algorithms the server offers.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::passkey {

// COSE algorithm identifiers, in the order the registration options offer
// them.
inline constexpr int64_t kAlgorithms[] = {-7, -35, -36, -257, -258, -259, -37, -38, -39, -8};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CoseKey {
  int64_t alg = 0;
  Pkey key;
};

// A consistent COSE key: kty, crv and alg agreeing on one offered
// algorithm, EC points on their curve, RSA moduli of 2048-16384 bits,
// no duplicate labels, nothing after the map. The error is the reason.
Result<CoseKey> parse_cose_key(std::string_view bytes);
// The length of the one CBOR item at the start of bytes, checking that
// every declared length fits what follows (so nothing huge is allocated
// for a lie); an error for anything malformed or nested over 16 deep.
Result<size_t> cbor_item_length(std::string_view bytes);

// Whether sig is alg's signature of data by key (ECDSA as DER, RSA PKCS #1
// v1.5 or PSS with MGF1 of the same hash and a salt of the hash's length,
// Ed25519 over the data itself).
// Whether the key is of the type and curve alg names.
bool key_fits(int64_t alg, EVP_PKEY* key);

bool verify_signature(int64_t alg, EVP_PKEY* key, std::string_view data, std::string_view sig);

}  // namespace vc::passkey

// The package's P-256 keys over OpenSSL: made from raw points and scalars,
// written out again. Internal to webpush.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::webpush {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key of a 65-byte uncompressed point on the curve.
Result<Pkey> public_key_of(std::string_view point);
// The key pair of a 32-byte big-endian scalar in [1, n).
Result<Pkey> private_key_of(std::string_view scalar);
// A fresh key pair from the secure random source.
Result<Pkey> new_private_key();
// The 65-byte uncompressed public point.
Result<std::string> public_point(const EVP_PKEY* key);
// The 32-byte big-endian private scalar.
Result<std::string> private_scalar(const EVP_PKEY* key);

}  // namespace vc::webpush

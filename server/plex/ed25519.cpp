/*
 * Derives public keys, signs and verifies through OpenSSL's EVP interface using raw key bytes.
 * Signing and derivation both load the seed anew on each call, so no key state is shared between
 * calls. Smart pointers free the OpenSSL objects on every return path, including failures.
 */
#include "plex/ed25519.h"

#include <openssl/evp.h>

#include <memory>

namespace vc::plex::ed25519 {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The size is checked here for both public_key and sign, so neither repeats it.
Result<Key> private_key(std::string_view seed) {
  if (seed.size() != 32) return fail(ErrorKind::Invalid, "ed25519: the seed must be 32 bytes");
  Key k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()),
        EVP_PKEY_free);
  if (!k) return fail(ErrorKind::Internal, "ed25519: the key does not load");
  return k;
}

}  // namespace

Result<std::string> public_key(std::string_view seed) {
  auto k = TRY(private_key(seed));
  std::string out(32, '\0');
  size_t len = out.size();
  // len goes in as the buffer's capacity and comes back as the bytes written, hence the second
  // check.
  if (EVP_PKEY_get_raw_public_key(k.get(), reinterpret_cast<unsigned char*>(out.data()), &len) !=
          1 ||
      len != 32)
    return fail(ErrorKind::Internal, "ed25519: no public key");
  return out;
}

Result<std::string> sign(std::string_view seed, std::string_view data) {
  auto k = TRY(private_key(seed));
  MdCtx m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing; naming one makes the init
  // fail.
  if (!m || EVP_DigestSignInit(m.get(), nullptr, nullptr, nullptr, k.get()) != 1)
    return fail(ErrorKind::Internal, "ed25519: sign init");
  std::string sig(64, '\0');
  size_t len = sig.size();
  if (EVP_DigestSign(m.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(data),
                     data.size()) != 1 ||
      len != 64)
    return fail(ErrorKind::Internal, "ed25519: sign");
  return sig;
}

// Wrong sizes, a key that does not load and a mismatch all return false, so callers cannot tell
// them apart.
bool verify(std::string_view public_key, std::string_view data, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Key k(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()),
      EVP_PKEY_free);
  MdCtx m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!k || !m || EVP_DigestVerifyInit(m.get(), nullptr, nullptr, nullptr, k.get()) != 1)
    return false;
  // OpenSSL may return a negative value on error, which would convert to true without the
  // comparison to 1.
  return EVP_DigestVerify(m.get(), bytes(signature), signature.size(), bytes(data), data.size()) ==
         1;
}

}  // namespace vc::plex::ed25519

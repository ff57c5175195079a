/*
 * Makes real key pairs through OpenSSL and turns a Reply into signed JSON. encode() drives the
 * rest: it builds the client data and authenticator data once, signs the second followed by the
 * hash of the first, and base64url-encodes the results. Overrides of either part apply before
 * signing, so the signature still fits unless it is overridden itself or made over
 * signed_client_json.
 */
#include "restorekey/soft_key.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <stdexcept>

#include "base/json.h"
#include "crypto/crypto.h"

namespace vc::restorekey::testing {
namespace {

EVP_PKEY* pkey(const std::shared_ptr<void>& p) {
  return static_cast<EVP_PKEY*>(p.get());
}

// Takes over the reference, so callers must not free the handle. The explicit deleter is needed
// because a void pointer can't say how to free an EVP_PKEY; a null key throws here instead of
// surfacing later.
std::shared_ptr<void> own(EVP_PKEY* k) {
  if (!k) throw std::runtime_error("soft restore key: could not make a key");
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

std::shared_ptr<void> rsa_key(int bits) {
  static std::mutex mu;
  static std::map<int, std::shared_ptr<void>> made;
  std::lock_guard lock(mu);
  // A size not seen before starts as a null entry, and stays null if own() throws, so the next
  // call tries again. The lock is held during generation so that two threads never make the same
  // size twice.
  auto& k = made[bits];
  if (!k) k = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return k;
}

std::string b64(std::string_view bytes) {
  return crypto::base64url_encode(bytes, crypto::Padding::Unpadded);
}

}  // namespace

SoftKey::SoftKey(KeyType type, int rsa_bits) : type_(type) {
  switch (type) {
    case KeyType::P256:
      key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      break;
    case KeyType::P384:
      key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
      break;
    case KeyType::Ed25519:
      key_ = own(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
      break;
    case KeyType::Rsa:
      key_ = rsa_key(rsa_bits);
      break;
  }
}

std::string SoftKey::der() const {
  // Starting from null makes i2d_PUBKEY allocate the buffer, hence the OPENSSL_free below.
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(pkey(key_), &out);
  if (n <= 0) throw std::runtime_error("soft restore key: could not write the public key");
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

int64_t SoftKey::algorithm() const {
  switch (type_) {
    case KeyType::Ed25519:
      return -8;
    case KeyType::Rsa:
      return -257;
    default:
      return -7;
  }
}

std::string SoftKey::sign(std::string_view message) const {
  // Ed25519 does its own hashing and OpenSSL wants no digest named for it; it also works only
  // through the one-shot EVP_DigestSign.
  const EVP_MD* md = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (EVP_DigestSignInit(m.get(), nullptr, md, nullptr, pkey(key_)) != 1 ||
      EVP_DigestSign(m.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("soft restore key: could not sign");
  std::string sig(len, '\0');
  if (EVP_DigestSign(m.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("soft restore key: could not sign");
  // The first call gave an upper limit. A DER-encoded ECDSA signature is often shorter, and
  // without this cut it would end in stray zero bytes.
  sig.resize(len);
  return sig;
}

std::string android_origin_of(char fill, size_t bytes) {
  return "android:apk-key-hash:" + b64(std::string(bytes, fill));
}

std::string Reply::client_json() const {
  if (client_json_override) return *client_json_override;
  json::object o;
  o["type"] = client_type;
  o["challenge"] = b64(challenge);
  o["origin"] = origin;
  if (cross_origin) o["crossOrigin"] = *cross_origin;
  if (top_origin) o["topOrigin"] = *top_origin;
  return json::serialize(o);
}

std::string Reply::auth_data() const {
  if (auth_data_override) return *auth_data_override;
  std::string a = crypto::sha256(rp_id);
  a.push_back(static_cast<char>(flags));
  // Highest byte first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) a.push_back(static_cast<char>(counter >> shift));
  return a;
}

std::string Reply::encode(const SoftKey& key) const {
  const std::string client = client_json();
  const std::string auth = auth_data();
  const std::string sig =
      signature_override
          ? *signature_override
          : key.sign(auth + crypto::sha256(signed_client_json ? *signed_client_json : client));
  json::object response;
  response["clientDataJSON"] = b64(client);
  response["authenticatorData"] = b64(auth);
  response["signature"] = b64(sig);
  json::object o;
  o["type"] = type;
  o["id"] = id ? *id : b64(credential_id);
  o["rawId"] = raw_id ? *raw_id : b64(credential_id);
  o["response"] = std::move(response);
  return json::serialize(o);
}

}  // namespace vc::restorekey::testing

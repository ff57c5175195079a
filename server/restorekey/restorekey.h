// Restore keys: the key pair the phone app makes once for its install and
// keeps in the phone's backups, so that the app on a new phone restored from
// them signs in again. The key answers WebAuthn-style assertions, but this
// is no passkey relying party: the checks are these few, over OpenSSL, with
// no CBOR. Nothing here keeps state or touches storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::restorekey {

inline constexpr int64_t kEdDsa = -8;
inline constexpr int64_t kEs256 = -7;
inline constexpr int64_t kRs256 = -257;

// Every failure of the package is one of these, wrapped with more words:
// callers test for the value, never for the words.
inline const Sentinel kUnusableKey{ErrorKind::Invalid,
                                   "the restore key's public key isn't one this server can use"};
inline const Sentinel kKeyRefused{ErrorKind::Unauthenticated, "that restore key didn't work here"};
inline const Sentinel kNotAndroid{ErrorKind::Unauthenticated,
                                  "the reply didn't come from an Android app"};

// Whether err is s or wraps it: a refusal for another origin kind carries
// kNotAndroid inside kKeyRefused.
bool caused_by(const Error& err, const Sentinel& s);

// A parsed public key: Ed25519 with -8, ECDSA on P-256 with -7, or RSA of
// at least 2048 bits with -257.
class Key {
 public:
  int64_t algorithm() const { return algorithm_; }
  // Whether signature is good for message, by the check of the key's type
  // (not of the stored number; ParseKey makes the two agree).
  bool verify(std::string_view message, std::string_view signature) const;

 private:
  friend Result<Key> parse_key(std::string_view der, int64_t algorithm);
  int64_t algorithm_ = 0;
  std::shared_ptr<void> key_;  // the EVP_PKEY
};

// A DER SubjectPublicKeyInfo and its COSE number; kUnusableKey for anything
// but the three pairings.
Result<Key> parse_key(std::string_view der, int64_t algorithm);

// What Verify found: the client data's origin and the signature counter.
struct Verified {
  std::string origin;
  uint32_t counter = 0;
};

// A reply of the key, from its JSON form. No member is empty.
struct Assertion {
  std::string credential_id;
  std::string client_data;  // exactly as the app sent it: hashed for the signature
  std::string auth_data;
  std::string signature;

  // The checks in their order: client data type, challenge (in constant
  // time), not inside another page, origin (empty expected: any Android
  // app's), authenticator data length, relying party hash, signature over
  // authData followed by SHA-256(client data). The flags are never read;
  // whether the counter is acceptable is the caller's to decide.
  Result<Verified> verify(const Key& key, std::string_view challenge, std::string_view rp_id,
                          std::string_view expected_origin) const;
};

Result<Assertion> parse_assertion(std::string_view json);

// "android:apk-key-hash:" and the base64url of exactly 32 bytes.
bool android_origin(std::string_view origin);

// Base64url as replies carry it: every trailing "=" dropped, then the URL
// alphabet unpadded ("+" and "/" never decode).
Result<std::string> decode(std::string_view text);

}  // namespace vc::restorekey

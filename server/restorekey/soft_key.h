// A software restore key for tests and benchmarks: key pairs made with
// OpenSSL (P-256, P-384, Ed25519, RSA of any size) and replies whose every
// field a test may change before encoding, so each check can be broken on
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vc::restorekey::testing {

enum class KeyType { P256, P384, Ed25519, Rsa };

class SoftKey {
 public:
  // rsa_bits only for KeyType::Rsa. RSA keys of one size are made once per
  // process and shared, since making them is slow.
  explicit SoftKey(KeyType type, int rsa_bits = 2048);
  // The DER SubjectPublicKeyInfo.
  std::string der() const;
  // The signature a key of this type makes over message.
  std::string sign(std::string_view message) const;
  // The COSE number that goes with the type (-7 for both curves).
  int64_t algorithm() const;

 private:
  KeyType type_;
  std::shared_ptr<void> key_;
};

// The Android app origin for a 32-byte certificate hash of `fill` bytes
// (other lengths make origins that are not one).
std::string android_origin_of(char fill = 'a', size_t bytes = 32);

// A reply to a server's options; encode() signs and writes its JSON.
struct Reply {
  std::string type = "public-key";
  std::string credential_id = std::string(16, '\x42');
  std::optional<std::string> id;      // default: base64url of credential_id
  std::optional<std::string> raw_id;  // default: the same
  // Client data, written by client_json() unless client_json_override is set.
  std::string client_type = "webauthn.get";
  std::string challenge;  // raw bytes
  std::string origin = android_origin_of();
  std::optional<bool> cross_origin;
  std::optional<std::string> top_origin;
  std::optional<std::string> client_json_override;
  // Authenticator data.
  std::string rp_id;  // hashed into the first 32 bytes
  uint8_t flags = 0x01;
  uint32_t counter = 0;
  std::optional<std::string> auth_data_override;
  // Signature: made over the data actually sent unless overridden.
  std::optional<std::string> signature_override;
  // Signs over this client data instead of the one sent (to show the
  // signature covers the bytes as sent).
  std::optional<std::string> signed_client_json;

  std::string client_json() const;
  std::string auth_data() const;
  std::string encode(const SoftKey& key) const;
};

}  // namespace vc::restorekey::testing

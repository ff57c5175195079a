// A software authenticator for tests and benchmarks: keys of all ten
// offered algorithms made with OpenSSL, COSE and attestation objects built
// with libcbor, and the browser's JSON replies. Every part of a reply is a
// field the test may change before encoding, so each check of the relying
// party can be broken on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "passkey/cose.h"
#include "passkey/relying_party.h"

namespace vc::passkey::testing {

inline constexpr uint8_t kUp = 0x01, kUv = 0x04, kBe = 0x08, kBs = 0x10, kAt = 0x40, kEd = 0x80;

// A CBOR map with integer labels, in the order given (duplicates kept).
using CoseValue = std::variant<int64_t, std::string>;
std::string cose_map(const std::vector<std::pair<int64_t, CoseValue>>& entries);

// A key pair of one COSE algorithm.
class SoftKey {
 public:
  explicit SoftKey(int64_t alg);
  int64_t alg() const { return alg_; }
  // The COSE form of the public key.
  std::string cose() const;
  std::string sign(std::string_view data) const;
  // A self-signed certificate over this key (DER), for packed x5c.
  std::string certificate() const;

 private:
  int64_t alg_;
  Pkey key_;
};

// What a browser sends after create(); encode() writes its JSON.
struct Registration {
  std::string type = "webauthn.create";
  std::string challenge;  // raw bytes
  std::string origin;
  std::optional<bool> cross_origin;
  std::optional<std::string> top_origin;
  std::string rp_id;  // hashed into the authenticator data
  uint8_t flags = kUp | kUv | kAt;
  uint32_t count = 0;
  std::string aaguid = std::string(16, '\x07');
  std::string credential_id;  // in the authenticator data
  std::string raw_id;         // rawId of the JSON
  std::string id;             // id of the JSON (base64url written from these bytes)
  std::string cose_key;
  std::string after_key;  // bytes after the key (extensions when ED is set)
  std::string format = "none";
  bool x5c = false;                      // packed: sign with an attestation certificate
  std::optional<int64_t> statement_alg;  // packed: alg in attStmt (default the key's)
  bool break_signature = false;
  bool none_statement_filled = false;  // none with a non-empty attStmt
  std::string after_object;            // bytes after the attestation map
  std::vector<std::string> transports = {"internal", "hybrid"};
};

// What a browser sends after get().
struct Assertion {
  std::string type = "webauthn.get";
  std::string challenge;
  std::string origin;
  std::optional<bool> cross_origin;
  std::optional<std::string> top_origin;
  std::string rp_id;
  uint8_t flags = kUp | kUv;
  uint32_t count = 0;
  std::string raw_id;
  std::string id;
  std::optional<std::string> user_handle;
  bool break_signature = false;
};

class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(int64_t alg = -7, std::string credential_id = "");
  const SoftKey& key() const { return key_; }
  const std::string& credential_id() const { return credential_id_; }

  // A correct reply for the ceremony, to change and encode.
  Registration registration(const Site& site, const SessionData& session) const;
  Assertion assertion(const Site& site, const SessionData& session,
                      const std::string& user_handle) const;
  std::string encode(const Registration& r) const;
  std::string encode(const Assertion& a) const;

  // The challenge of options JSON, as raw bytes.
  static std::string challenge_of(const std::string& options);

 private:
  SoftKey key_;
  SoftKey attestation_key_;
  std::string credential_id_;
};

}  // namespace vc::passkey::testing

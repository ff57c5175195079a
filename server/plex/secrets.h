// The secrets of a Plex sign-in: an access token (Credential), the device
// key the server signs in with (DeviceKey) and a sign-in PIN (Pin). Every
// printed form of them (fmt, a log value, JSON, a debug print) is a fixed
// redacted text; only token(), seed() and code() give the secret itself,
// for the one call that sends it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::plex {

class Credential {
 public:
  Credential() = default;
  explicit Credential(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }
  bool empty() const { return token_.empty(); }

  std::string string() const { return "[redacted]"; }
  std::string log_value() const { return "[redacted]"; }
  std::string debug() const { return "plex.Credential{[redacted]}"; }
  friend std::ostream& operator<<(std::ostream& os, const Credential& c) { return os << c.debug(); }
  friend bool operator==(const Credential&, const Credential&) = default;

 private:
  std::string token_;
};
boost::json::value vc_to_json(const Credential& c);
Status vc_from_json(const boost::json::value& v, Credential& out);

// The public half of a device key as a JWK, members in this order.
struct PublicJwk {
  std::string kty = "OKP";
  std::string crv = "Ed25519";
  std::string x;    // base64url of the 32-byte public key, unpadded
  std::string kid;  // RFC 7638 thumbprint
  std::string alg = "EdDSA";
};
BOOST_DESCRIBE_STRUCT(PublicJwk, (), (kty, crv, x, kid, alg))

// The RFC 7638 thumbprint of an Ed25519 public key given as its x text.
std::string jwk_thumbprint(std::string_view x);

class DeviceKey {
 public:
  // A new key from the secure random source ("key_generation").
  static Result<DeviceKey> generate();
  // The key RFC 8032 derives from 32 seed bytes ("invalid_device_key").
  static Result<DeviceKey> from_seed(std::string_view seed);

  DeviceKey() = default;
  // Present, 64 private bytes and a key id.
  bool valid() const { return private_key_.size() == 64 && !jwk_.kid.empty(); }
  // The 32 seed bytes; nothing for an invalid key.
  std::optional<std::string> seed() const;
  const PublicJwk& public_jwk() const { return jwk_; }
  const std::string& key_id() const { return jwk_.kid; }

  // A compact EdDSA JWT: header {kid, alg, typ}, claims {aud, iss, iat,
  // exp = iat + 300, nonce (left out when empty), scope "restricted"}.
  Result<std::string> device_jwt(std::string_view audience, std::string_view issuer,
                                 std::string_view nonce, Time now) const;

  std::string string() const { return "[redacted device key]"; }
  std::string log_value() const { return "[redacted device key]"; }
  std::string debug() const { return "plex.DeviceKey{[redacted]}"; }
  friend std::ostream& operator<<(std::ostream& os, const DeviceKey& k) { return os << k.debug(); }

 private:
  std::string private_key_;  // seed then public key
  PublicJwk jwk_;
};

// One sign-in attempt. Its code is written to no JSON and no log.
class Pin {
 public:
  Pin() = default;
  Pin(int64_t id, std::string code, Time expires_at, std::string client_id, std::string product,
      std::string key_id)
      : id_(id),
        code_(std::move(code)),
        expires_at_(expires_at),
        client_id_(std::move(client_id)),
        product_(std::move(product)),
        key_id_(std::move(key_id)) {}

  int64_t id() const { return id_; }
  const std::string& code() const { return code_; }
  Time expires_at() const { return expires_at_; }
  const std::string& client_id() const { return client_id_; }
  const std::string& product() const { return product_; }
  const std::string& key_id() const { return key_id_; }

  // Plex's sign-in page for this PIN: signin_base + "/auth#?" + the form
  // keys clientID, code and context[device][product] in sorted order.
  std::string auth_url(std::string_view signin_base) const;

  std::string string() const { return "[redacted Plex PIN]"; }
  std::string log_value() const { return "[redacted Plex PIN]"; }
  std::string debug() const { return "plex.PIN{[redacted]}"; }
  friend std::ostream& operator<<(std::ostream& os, const Pin& p) { return os << p.debug(); }

 private:
  int64_t id_ = 0;
  std::string code_;
  Time expires_at_;
  std::string client_id_;
  std::string product_;
  std::string key_id_;
};
// JSON: only "id" and "expiresAt".
boost::json::value vc_to_json(const Pin& p);

}  // namespace vc::plex

template <>
struct fmt::formatter<vc::plex::Credential> : fmt::formatter<std::string_view> {
  auto format(const vc::plex::Credential&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted]", ctx);
  }
};
template <>
struct fmt::formatter<vc::plex::DeviceKey> : fmt::formatter<std::string_view> {
  auto format(const vc::plex::DeviceKey&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted device key]", ctx);
  }
};
template <>
struct fmt::formatter<vc::plex::Pin> : fmt::formatter<std::string_view> {
  auto format(const vc::plex::Pin&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("[redacted Plex PIN]", ctx);
  }
};

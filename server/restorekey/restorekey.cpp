/*
 * Parses public keys and WebAuthn login replies, and checks a reply against a key, a challenge, a
 * relying party and an origin. A key is accepted only if its type fits the stated algorithm, and
 * the accepted key then does the signature check. A reply is decoded into raw bytes first; its
 * verification reads the client data, then the authenticator data, and tries the signature last.
 * Each failure becomes an error under one of two sentinels, one for keys and one for replies, with
 * the reason in its message.
 */
#include "restorekey/restorekey.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::restorekey {
namespace {

constexpr std::string_view kAndroidPrefix = "android:apk-key-hash:";
// The last byte read below is at index 36, so 37 bytes are the least that hold the 32-byte hash
// and the counter.
constexpr size_t kAuthDataMin = 37;

// The inner sentinel of a "%w: %w" error, found again by caused_by.
struct Cause : ErrorDetail {
  // Keeps the sentinel's address, not a copy, so the sentinel must outlive the error.
  explicit Cause(const Sentinel& s) : inner(&s) {}
  const Sentinel* inner;
};

Error refused(std::string_view why) {
  return Error(kKeyRefused).with_message(fmt::format("{}: {}", kKeyRefused.message, why));
}

Error unusable(std::string_view why) {
  return Error(kUnusableKey).with_message(fmt::format("{}: {}", kUnusableKey.message, why));
}

// Reports the earliest queued error and empties the queue, so that nothing is left to be mistaken
// for a later call's failure.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "not a DER public key";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

EVP_PKEY* pkey(const std::shared_ptr<void>& p) {
  return static_cast<EVP_PKEY*>(p.get());
}

// A key without a group name gives "", which matches none of the curve names compared against it.
std::string curve_of(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1)
    return "";
  return std::string(group, len);
}

// The same curve goes by three names, and any of them may be reported for a key.
bool p256(EVP_PKEY* key) {
  std::string c = curve_of(key);
  return c == "prime256v1" || c == "P-256" || c == "secp256r1";
}

// The key's type as refusals name it: "Ed25519 key", "P-384 ECDSA key",
// "1024-bit RSA key".
std::string type_name(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return "Ed25519 key";
  if (EVP_PKEY_is_a(key, "EC")) {
    std::string c = curve_of(key);
    if (c == "prime256v1") c = "P-256";
    if (c == "secp384r1") c = "P-384";
    if (c == "secp521r1") c = "P-521";
    return fmt::format("{} ECDSA key", c.empty() ? "unnamed curve" : c);
  }
  if (EVP_PKEY_is_a(key, "RSA")) return fmt::format("{}-bit RSA key", EVP_PKEY_get_bits(key));
  const char* n = EVP_PKEY_get0_type_name(key);
  return fmt::format("{} key", n ? n : "unknown");
}

// A string member, "" when absent or of another type.
std::string text_member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// The decoder is called in its unpadded mode, so trailing "=" must go first; "QQ==" and "QQ" then
// mean the same byte.
std::string_view drop_padding(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  return s;
}

}  // namespace

// A refusal has its own sentinel and may carry a second one as detail; either counts. The inner
// one is compared by address, so it must be the very same object.
bool caused_by(const Error& err, const Sentinel& s) {
  if (err.is(s)) return true;
  const Cause* c = err.as<Cause>();
  return c && c->inner == &s;
}

Result<std::string> decode(std::string_view text) {
  return crypto::base64url_decode(drop_padding(text), crypto::Padding::Unpadded);
}

bool android_origin(std::string_view origin) {
  if (origin.size() <= kAndroidPrefix.size() - 1 || !origin.starts_with(kAndroidPrefix))
    return false;
  // The rest of the origin must decode to exactly 32 bytes, the length of a SHA-256 hash.
  auto hash = decode(origin.substr(kAndroidPrefix.size()));
  return hash && hash->size() == 32;
}

Result<Key> parse_key(std::string_view der, int64_t algorithm) {
  // Errors left by earlier calls would otherwise be given as the reason for this parse.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) return fail(unusable(openssl_reason()));
  // Takes ownership at once, so each refusal below frees the key.
  std::shared_ptr<void> owned(raw, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  // d2i_PUBKEY moves p past what it read; stopping short of the end means extra bytes follow the
  // key.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    return fail(unusable("bytes after the public key"));
  // The type alone is not enough: a P-384 key with kEs256 fails on its curve, and a 1024-bit RSA
  // key with kRs256 on its size.
  const bool fits =
      (algorithm == kEdDsa && EVP_PKEY_is_a(raw, "ED25519")) ||
      (algorithm == kEs256 && EVP_PKEY_is_a(raw, "EC") && p256(raw)) ||
      (algorithm == kRs256 && EVP_PKEY_is_a(raw, "RSA") && EVP_PKEY_get_bits(raw) >= 2048);
  if (!fits)
    return fail(unusable(fmt::format("algorithm {} with a {}", algorithm, type_name(raw))));
  Key k;
  k.algorithm_ = algorithm;
  k.key_ = std::move(owned);
  return k;
}

// Returns false for an empty key, an unsupported type and any OpenSSL failure alike, so callers
// cannot tell these from a wrong signature.
bool Key::verify(std::string_view message, std::string_view signature) const {
  EVP_PKEY* key = pkey(key_);
  if (!key) return false;
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_is_a(key, "ED25519"))
    md = nullptr;  // pure Ed25519: no prehash
  else if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "RSA"))
    md = EVP_sha256();
  else
    return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!m) return false;
  // Belongs to the digest context once set and is freed with it, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  bool good = EVP_DigestVerifyInit(m.get(), &pctx, md, nullptr, key) == 1;
  if (good && EVP_PKEY_is_a(key, "RSA"))
    good = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  // Only 1 means a match; OpenSSL returns 0 or a negative number for the rest.
  good = good &&
         EVP_DigestVerify(m.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
  ERR_clear_error();
  return good;
}

Result<Assertion> parse_assertion(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return fail(refused(v.error().message()));
  if (!v->is_object()) return fail(refused("json: the reply is not an object"));
  const json::object& o = v->get_object();
  if (std::string type = text_member(o, "type"); type != "public-key")
    return fail(refused(fmt::format("type {}", quote(type))));
  const std::string id = text_member(o, "id");
  const std::string raw_id = text_member(o, "rawId");
  // Stands in for a missing "response", so its members read as "" and are refused by name below.
  json::object none;
  const json::object* response = &none;
  if (auto it = o.find("response"); it != o.end() && it->value().is_object())
    response = &it->value().get_object();

  struct Member {
    const char* name;
    std::string text;
    std::string* out;
  };
  Assertion a;
  // Each row ties a member's text to the field it fills. "id" steps in when "rawId" is absent or
  // empty.
  Member members[] = {
      {"rawId", raw_id.empty() ? id : raw_id, &a.credential_id},
      {"clientDataJSON", text_member(*response, "clientDataJSON"), &a.client_data},
      {"authenticatorData", text_member(*response, "authenticatorData"), &a.auth_data},
      {"signature", text_member(*response, "signature"), &a.signature},
  };
  for (Member& m : members) {
    auto bytes = decode(m.text);
    if (!bytes || bytes->empty())
      return fail(refused(fmt::format("{} missing or not base64url", m.name)));
    *m.out = std::move(*bytes);
  }
  // Compared without padding, so the two may differ in trailing "=" but in nothing else.
  if (!id.empty() && !raw_id.empty() && drop_padding(id) != drop_padding(raw_id))
    return fail(refused("id and rawId differ"));
  return a;
}

Result<Verified> Assertion::verify(const Key& key, std::string_view challenge,
                                   std::string_view rp_id, std::string_view expected_origin) const {
  auto v = json::parse(client_data);
  if (!v) return fail(refused("client data: " + v.error().message()));
  if (!v->is_object()) return fail(refused("client data: json: not an object"));
  const json::object& c = v->get_object();
  if (std::string type = text_member(c, "type"); type != "webauthn.get")
    return fail(refused(fmt::format("client data type {}", quote(type))));

  // The challenge is expected as raw bytes, while the client data holds it in base64url. An empty
  // expected challenge is refused, so it can never match an empty one in the reply.
  auto got = decode(text_member(c, "challenge"));
  if (!got || challenge.empty() || !crypto::constant_time_equal(*got, challenge))
    return fail(refused("another challenge"));

  const json::value* cross = c.if_contains("crossOrigin");
  const json::value* top = c.if_contains("topOrigin");
  // Absent, null and false pass. True is refused, and so is a value of another type, such as the
  // string "false".
  const bool cross_ok = !cross || cross->is_null() || (cross->is_bool() && !cross->get_bool());
  const bool top_ok = !top || top->is_null() || (top->is_string() && top->get_string().empty());
  if (!cross_ok || !top_ok) return fail(refused("made inside another page"));

  std::string origin = text_member(c, "origin");
  // An empty expected origin asks for an Android app: any origin of that form passes, and the one
  // found is returned in the result.
  if (expected_origin.empty()) {
    if (!android_origin(origin))
      return fail(refused(kNotAndroid.message).with_detail(std::make_shared<Cause>(kNotAndroid)));
  } else if (origin != expected_origin) {
    return fail(refused("another origin"));
  }

  // Must come before the hash comparison and the counter, which read at fixed positions.
  if (auth_data.size() < kAuthDataMin) return fail(refused("authenticator data too short"));
  if (rp_id.empty() || std::memcmp(crypto::sha256(rp_id).data(), auth_data.data(), 32) != 0)
    return fail(refused("another relying party"));

  // The signature covers the authenticator data followed by the hash of the client data exactly as
  // received, which is why the raw bytes are kept beside the parsed JSON.
  if (!key.verify(auth_data + crypto::sha256(client_data), signature))
    return fail(refused("bad signature"));

  // Goes through uint8_t because char may be signed: 0x80 would widen to 0xFFFFFF80 and spoil the
  // higher bytes of the counter.
  const auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(auth_data[i]));
  };
  // The counter is stored with its highest byte first: 0, 0, 1, 2 gives 258.
  return Verified{.origin = std::move(origin),
                  .counter = b(33) << 24 | b(34) << 16 | b(35) << 8 | b(36)};
}

}  // namespace vc::restorekey

// The device key, its JWK and JWTs, and the three sign-in calls: creating a
// PIN, polling it and renewing a token by signing the service's nonce.
#include <openssl/evp.h>

#include <memory>

#include "base/text.h"
#include "crypto/crypto.h"
#include "plex/client.h"
#include "plex/ed25519.h"

namespace vc::plex {

// Writing is one-way: the output is a fixed marker, and reading it back gives a Credential holding
// the marker text, not the token.
boost::json::value vc_to_json(const Credential&) {
  return boost::json::value("[redacted]");
}

Status vc_from_json(const boost::json::value& v, Credential& out) {
  if (!v.is_string()) return fail(ErrorKind::Invalid, "a token must be a string");
  out = Credential(std::string(v.get_string()));
  return ok();
}

// Carries just the id and expiry. The code, client id, product and key id stay out, so a Pin
// cannot be rebuilt from this JSON.
boost::json::value vc_to_json(const Pin& p) {
  boost::json::object o;
  o["id"] = p.id();
  o["expiresAt"] = format_rfc3339_nano(p.expires_at());
  return o;
}

// The hash covers exact bytes, so the member order (crv, kty, x) and the lack of spaces must stay
// as they are or every key id changes. x goes in unescaped, which base64url text allows.
std::string jwk_thumbprint(std::string_view x) {
  const std::string canonical = R"({"crv":"Ed25519","kty":"OKP","x":")" + std::string(x) + "\"}";
  return crypto::base64url_encode(crypto::sha256(canonical), crypto::Padding::Unpadded);
}

Result<DeviceKey> DeviceKey::generate() {
  auto seed = crypto::random_bytes(32);
  if (!seed) return fail(failure("key_generation"));
  auto key = from_seed(*seed);
  if (!key) return fail(failure("key_generation"));
  return key;
}

// private_key_ holds 64 bytes, the seed and then the public key; seed() and device_jwt() rely on
// that order. The key id is hashed from the encoded x, so x must be set first.
Result<DeviceKey> DeviceKey::from_seed(std::string_view seed) {
  if (seed.size() != 32) return fail(failure("invalid_device_key"));
  auto pub = ed25519::public_key(seed);
  if (!pub) return fail(failure("invalid_device_key"));
  DeviceKey k;
  k.private_key_ = std::string(seed) + *pub;
  k.jwk_.x = crypto::base64url_encode(*pub, crypto::Padding::Unpadded);
  k.jwk_.kid = jwk_thumbprint(k.jwk_.x);
  return k;
}

std::optional<std::string> DeviceKey::seed() const {
  if (!valid()) return std::nullopt;
  return private_key_.substr(0, 32);
}

// Builds header.claims.signature, valid for 300 seconds: signed at 1000, it expires at 1300. An
// empty nonce leaves the claim out altogether, and the fake account service refuses a poll whose
// JWT has one.
Result<std::string> DeviceKey::device_jwt(std::string_view audience, std::string_view issuer,
                                          std::string_view nonce, Time now) const {
  if (!valid()) return fail(failure("invalid_device_key"));
  boost::json::object header;
  header["kid"] = jwk_.kid;
  header["alg"] = "EdDSA";
  header["typ"] = "JWT";
  boost::json::object claims;
  claims["aud"] = audience;
  claims["iss"] = issuer;
  claims["iat"] = now.unix();
  claims["exp"] = now.unix() + 300;
  if (!nonce.empty()) claims["nonce"] = nonce;
  claims["scope"] = "restricted";
  // The signature covers this encoded text, so the same string is signed and returned; serializing
  // again could yield different bytes.
  const std::string input =
      crypto::base64url_encode(json::serialize(header), crypto::Padding::Unpadded) + "." +
      crypto::base64url_encode(json::serialize(claims), crypto::Padding::Unpadded);
  auto sig = ed25519::sign(private_key_.substr(0, 32), input);
  if (!sig) return fail(failure("invalid_device_key"));
  return input + "." + crypto::base64url_encode(*sig, crypto::Padding::Unpadded);
}

// Trailing slashes go first, so "base//" gives "base/auth#?clientID=...". The parameters follow
// the '#', so a browser keeps them in the fragment for the page's script and does not send them in
// the request.
std::string Pin::auth_url(std::string_view signin_base) const {
  std::string base(signin_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Sorted keys: clientID, code, context[device][product].
  return base + "/auth#?clientID=" + form_escape(client_id_) + "&code=" + form_escape(code_) + "&" +
         form_escape("context[device][product]") + "=" + form_escape(product_);
}

namespace {

// A non-object, an absent key and a JSON null all give nullptr, so callers treat null as absent.
const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto* m = v.get_object().if_contains(key);
  return m && !m->is_null() ? m : nullptr;
}

std::optional<std::string> text_of(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// The parser may hold a large positive number as uint64. The bound keeps the cast from wrapping
// negative; strings and doubles give nullopt.
std::optional<int64_t> int_of(const json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  if (!m) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  if (m->is_uint64() && m->get_uint64() <= INT64_MAX) return static_cast<int64_t>(m->get_uint64());
  return std::nullopt;
}

}  // namespace

// The PIN's expiry is the earliest of ten minutes from now, expiresIn and expiresAt. A reply of
// 1800 seconds still gives 600, while 120 gives 120. The Pin also records the client and key ids,
// which poll_pin compares.
Result<Pin> Client::create_pin(const Context& ctx, const DeviceKey& key, Time now) const {
  if (has_token()) return fail(failure("credentialed_auth_client"));
  if (!key.valid()) return fail(failure("invalid_device_key"));
  json::object body;
  body["jwk"] = json::to_value(key.public_jwk());
  body["strong"] = true;
  auto text = TRY(Do(ctx, "POST", "/api/v2/pins", {}, json::value(std::move(body))));
  auto v = json::parse(text);
  if (!v || !v->is_object()) return fail(failure("invalid_response"));
  auto id = int_of(*v, "id");
  auto code = text_of(*v, "code");
  if (!id || *id <= 0 || !code || code->empty()) return fail(failure("invalid_response"));
  // A missing or empty identifier passes; a different one fails.
  if (auto cid = text_of(*v, "clientIdentifier"); cid && !cid->empty() && *cid != client_id_)
    return fail(failure("identity_mismatch"));
  Time expiry = now.add(std::chrono::seconds(600));
  // An absent field keeps the limit so far, but one that is present and malformed fails the call.
  if (member(*v, "expiresIn")) {
    auto in = int_of(*v, "expiresIn");
    if (!in) return fail(failure("invalid_response"));
    if (*in <= 0) return fail(failure("pin_expired"));
    // Comparing before adding means a huge expiresIn is not added to the time.
    if (*in < 600) expiry = now.add(std::chrono::seconds(*in));
  }
  if (member(*v, "expiresAt")) {
    auto at_text = text_of(*v, "expiresAt");
    if (!at_text) return fail(failure("invalid_response"));
    auto at = parse_rfc3339(*at_text);
    if (!at) return fail(failure("invalid_response"));
    if (*at < expiry) expiry = *at;
  }
  // expiresAt may already be past. An expiry equal to now counts as expired, as it does in
  // poll_pin.
  if (!(expiry > now)) return fail(failure("pin_expired"));
  return Pin(*id, *code, expiry, client_id_, product_, key.key_id());
}

// A PIN that is not approved yet is a successful Poll with linked false, so callers can tell
// waiting from failure. The PIN must come from this client and key, checked before any request is
// sent.
Result<Client::Poll> Client::poll_pin(const Context& ctx, const DeviceKey& key, const Pin& pin,
                                      Time now) const {
  if (has_token()) return fail(failure("credentialed_auth_client"));
  if (!key.valid() || pin.id() <= 0 || pin.client_id() != client_id_ ||
      pin.key_id() != key.key_id())
    return fail(failure("invalid_link_attempt"));
  if (!(pin.expires_at() > now)) return fail(failure("pin_expired"));
  auto jwt = TRY(key.device_jwt(host_, client_id_, "", now));
  auto v = TRY(get(ctx, "/api/v2/pins/" + std::to_string(pin.id()), {{"deviceJWT", {jwt}}}));
  if (!v.is_object()) return fail(failure("invalid_response"));
  auto id = int_of(v, "id");
  if (!id || *id != pin.id()) return fail(failure("identity_mismatch"));
  if (auto cid = text_of(v, "clientIdentifier"); cid && !cid->empty() && *cid != client_id_)
    return fail(failure("identity_mismatch"));
  Poll p;
  // A null, absent or non-string authToken becomes empty text, and linked follows from that.
  p.token = text_of(v, "authToken").value_or("");
  p.linked = !p.token.empty();
  return p;
}

// Takes two requests in order, since the JWT must sign the nonce just fetched. The fake service
// erases a nonce once it is used, so a further attempt has to start from a new one.
Result<Credential> Client::refresh_jwt(const Context& ctx, const DeviceKey& key, Time now) const {
  if (has_token()) return fail(failure("credentialed_auth_client"));
  if (!key.valid()) return fail(failure("invalid_device_key"));
  auto n = TRY(get(ctx, "/api/v2/auth/nonce", {}));
  // A reply that is not an object also ends here, because text_of finds no member in it.
  auto nonce = text_of(n, "nonce");
  if (!nonce || nonce->empty()) return fail(failure("invalid_response"));
  auto jwt = TRY(key.device_jwt(host_, client_id_, *nonce, now));
  json::object body;
  body["jwt"] = jwt;
  auto text = TRY(Do(ctx, "POST", "/api/v2/auth/token", {}, json::value(std::move(body))));
  auto v = json::parse(text);
  if (!v) return fail(failure("invalid_response"));
  auto token = text_of(*v, "auth_token");
  if (!token || token->empty()) return fail(failure("invalid_response"));
  return Credential(*token);
}

}  // namespace vc::plex

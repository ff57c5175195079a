/*
 * Plays the browser and the authenticator in software for the tests. registration and assertion
 * fill a plain struct to match a site and a session; a test may then change fields, and encode
 * builds client data, authenticator data and signature from the struct and wraps them in the JSON
 * a browser sends. OpenSSL makes the keys and signatures, libcbor the CBOR. Each authenticator
 * holds two keys: the credential's own, which signs assertions and self attestation, and another
 * that signs when a certificate is attached.
 */
#include "passkey/soft_authenticator.h"

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

#include "base/json.h"
#include "crypto/crypto.h"

namespace vc::passkey::testing {
namespace {

struct CborFree {
  void operator()(cbor_item_t* i) const { cbor_decref(&i); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

// CBOR stores a negative number n as -1 - n, so -7 is passed to libcbor as 6.
cbor_item_t* cint(int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<uint64_t>(v))
                : cbor_build_negint64(static_cast<uint64_t>(-1 - v));
}

cbor_item_t* cbytes(std::string_view b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}

// Takes over both items. The map adds its own reference and cbor_move gives up the caller's, so
// pass fresh or released items and do not free them afterwards.
void add(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  if (!cbor_map_add(map, cbor_pair{.key = cbor_move(k), .value = cbor_move(v)}))
    throw std::runtime_error("cbor_map_add");
}

// The buffer is allocated by libcbor, so it is copied out and freed here. The item stays with the
// caller.
std::string serialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &cap);
  std::string out(reinterpret_cast<char*>(buf), n);
  free(buf);
  return out;
}

std::string b64u(std::string_view b) {
  return crypto::base64url_encode(b, crypto::Padding::Unpadded);
}

// A positive pad gives a fixed length with leading zeros, as EC coordinates need: without it, a
// coordinate starting with a zero byte would come out short. Zero gives the shortest form, used
// for the RSA numbers.
std::string bn_param(EVP_PKEY* k, const char* name, int pad) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &bn) != 1) throw std::runtime_error("get bn param");
  int len = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

const EVP_MD* md_of(int64_t alg) {
  switch (alg) {
    case -7:
    case -257:
    case -37:
      return EVP_sha256();
    case -35:
    case -258:
    case -38:
      return EVP_sha384();
    case -36:
    case -259:
    case -39:
      return EVP_sha512();
    // Reached for -8: Ed25519 hashes internally, and OpenSSL wants no digest named for it.
    default:
      return nullptr;
  }
}

bool is_rsa(int64_t alg) {
  return alg <= -257 || (alg >= -39 && alg <= -37);
}

// RSA keys take long to make; one per process serves every RSA algorithm.
EVP_PKEY* shared_rsa_key() {
  static std::once_flag once;
  static EVP_PKEY* key = nullptr;
  std::call_once(once, [] { key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); });
  // The static pointer keeps one reference for the life of the process. Each caller gets one more,
  // so a SoftKey can release its key without freeing it for the others.
  EVP_PKEY_up_ref(key);
  return key;
}

}  // namespace

// Writes the entries in the order given and keeps repeated labels, so tests can build keys that a
// careful encoder would not produce.
std::string cose_map(const std::vector<std::pair<int64_t, CoseValue>>& entries) {
  Cbor map(cbor_new_definite_map(entries.size()));
  for (const auto& [label, value] : entries) {
    cbor_item_t* v = std::holds_alternative<int64_t>(value) ? cint(std::get<int64_t>(value))
                                                            : cbytes(std::get<std::string>(value));
    add(map.get(), cint(label), v);
  }
  return serialize(map.get());
}

// An algorithm with no branch here leaves the pointer null and throws, so a new one has to be
// added here as well as in cose and md_of.
SoftKey::SoftKey(int64_t alg) : alg_(alg) {
  EVP_PKEY* k = nullptr;
  if (alg == -7) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (alg == -35) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  if (alg == -36) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  if (alg == -8) k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (is_rsa(alg)) k = shared_rsa_key();
  if (!k) throw std::runtime_error("make a test key");
  key_.reset(k);
}

std::string SoftKey::cose() const {
  if (alg_ == -8) {
    std::string x(32, '\0');
    size_t len = x.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(x.data()), &len);
    return cose_map({{1, int64_t{1}}, {3, int64_t{-8}}, {-1, int64_t{6}}, {-2, x}});
  }
  if (is_rsa(alg_))
    return cose_map({{1, int64_t{3}},
                     {3, alg_},
                     {-1, bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, 0)},
                     {-2, bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, 0)}});
  int64_t crv = alg_ == -7 ? 1 : alg_ == -35 ? 2 : 3;
  // Coordinates fill the whole field width: 256 bits are 32 bytes, 384 are 48, and 521 round up to
  // 66.
  int coord = alg_ == -7 ? 32 : alg_ == -35 ? 48 : 66;
  return cose_map({{1, int64_t{2}},
                   {3, alg_},
                   {-1, crv},
                   {-2, bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, coord)},
                   {-3, bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, coord)}});
}

std::string SoftKey::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // A single EVP_DigestSign call over the whole message serves every algorithm, as Ed25519 has no
  // update and final steps.
  if (EVP_DigestSignInit(m.get(), &pctx, alg_ == -8 ? nullptr : md_of(alg_), nullptr, key_.get()) !=
      1)
    throw std::runtime_error("sign init");
  // These three are RSA with PSS padding. The mask uses the same hash as the message, and the salt
  // is as long as that hash. Other RSA algorithms keep OpenSSL's default, PKCS #1 v1.5.
  if (alg_ >= -39 && alg_ <= -37) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md_of(alg_));
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // The first call only asks for the largest possible size.
  if (EVP_DigestSign(m.get(), nullptr, &len, in, data.size()) != 1)
    throw std::runtime_error("sign size");
  std::string sig(len, '\0');
  if (EVP_DigestSign(m.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in,
                     data.size()) != 1)
    throw std::runtime_error("sign");
  // An ECDSA signature is DER and varies in length, so it may be shorter than the size first
  // reported.
  sig.resize(len);
  return sig;
}

// Makes a self-signed certificate for this key, valid for one hour from the real clock, and
// returns it as DER.
std::string SoftKey::certificate() const {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key_.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Authenticator"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key_.get(), alg_ == -8 ? nullptr : EVP_sha256()) == 0)
    throw std::runtime_error("sign certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The attestation key is always of algorithm -7, whatever the credential uses, so a reply with x5c
// mixes two algorithms when alg differs. An empty credential id is replaced by 16 random bytes.
SoftAuthenticator::SoftAuthenticator(int64_t alg, std::string credential_id)
    : key_(alg), attestation_key_(-7), credential_id_(std::move(credential_id)) {
  if (credential_id_.empty()) credential_id_ = crypto::random_bytes(16).value();
}

Registration SoftAuthenticator::registration(const Site& site, const SessionData& s) const {
  Registration r;
  r.challenge = s.challenge;
  r.origin = site.origin;
  r.rp_id = site.id;
  // The same id appears in three places of the reply. They are separate fields so that a test can
  // make one disagree.
  r.credential_id = r.raw_id = r.id = credential_id_;
  r.cose_key = key_.cose();
  return r;
}

Assertion SoftAuthenticator::assertion(const Site& site, const SessionData& s,
                                       const std::string& user_handle) const {
  Assertion a;
  a.challenge = s.challenge;
  a.origin = site.origin;
  a.rp_id = site.id;
  a.raw_id = a.id = credential_id_;
  a.user_handle = user_handle;
  return a;
}

namespace {

// Both optional members are left out when unset, which is not the same as sending false or an
// empty text.
std::string client_data(std::string_view type, std::string_view challenge, std::string_view origin,
                        const std::optional<bool>& cross, const std::optional<std::string>& top) {
  json::object o{{"type", type}, {"challenge", b64u(challenge)}, {"origin", origin}};
  if (cross) o["crossOrigin"] = *cross;
  if (top) o["topOrigin"] = *top;
  return json::serialize(o);
}

// Builds the fixed 37 bytes that open authenticator data: 32 of SHA-256 over the rp id, one of
// flags, and four of counter with the high byte first. A count of 3 ends in 00 00 00 03.
std::string auth_head(std::string_view rp_id, uint8_t flags, uint32_t count) {
  std::string out = crypto::sha256(rp_id);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(count >> shift & 0xff);
  return out;
}

}  // namespace

std::string SoftAuthenticator::encode(const Registration& r) const {
  std::string cd = client_data(r.type, r.challenge, r.origin, r.cross_origin, r.top_origin);
  std::string ad = auth_head(r.rp_id, r.flags, r.count);
  // The id, its two-byte length and the key exist only under this flag, so clearing it removes the
  // bytes as well. A 1024-byte id has the length bytes 04 00.
  if (r.flags & kAt) {
    ad += r.aaguid;
    ad += static_cast<char>(r.credential_id.size() >> 8 & 0xff);
    ad += static_cast<char>(r.credential_id.size() & 0xff);
    ad += r.credential_id;
    ad += r.cose_key;
  }
  // Appended without touching the flags, so a test can add extension bytes that no flag announces.
  ad += r.after_key;

  // Four is room, not a count: the encoded map has only the pairs added below, and is empty for a
  // plain "none".
  Cbor stmt(cbor_new_definite_map(4));
  if (r.format == "none" && r.none_statement_filled)
    add(stmt.get(), cbor_build_string("alg"), cint(-7));
  if (r.format == "packed") {
    const SoftKey& signer = r.x5c ? attestation_key_ : key_;
    // The signed message is the authenticator data followed by the hash of the client data, so
    // both must be final by this point.
    std::string sig = signer.sign(ad + crypto::sha256(cd));
    // Flips one bit in the middle, which keeps the length as it was.
    if (r.break_signature) sig[sig.size() / 2] ^= 0x01;
    // Normally the signer's own algorithm; statement_alg lets a test claim another without
    // changing the signature.
    add(stmt.get(), cbor_build_string("alg"), cint(r.statement_alg.value_or(signer.alg())));
    add(stmt.get(), cbor_build_string("sig"), cbytes(sig));
    if (r.x5c) {
      Cbor chain(cbor_new_definite_array(1));
      cbor_array_push(chain.get(), cbor_move(cbytes(attestation_key_.certificate())));
      // release hands the array to the map. Keeping it in chain as well would drop its reference
      // twice.
      add(stmt.get(), cbor_build_string("x5c"), chain.release());
    }
  }
  Cbor obj(cbor_new_definite_map(3));
  add(obj.get(), cbor_build_string("fmt"), cbor_build_string(r.format.c_str()));
  add(obj.get(), cbor_build_string("attStmt"), stmt.release());
  add(obj.get(), cbor_build_string("authData"), cbytes(ad));
  // The extra bytes follow the finished CBOR map, inside the same base64url value.
  std::string att = serialize(obj.get()) + r.after_object;

  json::array transports;
  for (const auto& t : r.transports) transports.emplace_back(t);
  json::object o{{"id", b64u(r.id)},
                 {"rawId", b64u(r.raw_id)},
                 {"type", "public-key"},
                 {"response", json::object{{"clientDataJSON", b64u(cd)},
                                           {"attestationObject", b64u(att)},
                                           {"transports", transports}}},
                 {"clientExtensionResults", json::object()},
                 {"authenticatorAttachment", "platform"}};
  return json::serialize(o);
}

std::string SoftAuthenticator::encode(const Assertion& a) const {
  std::string cd = client_data(a.type, a.challenge, a.origin, a.cross_origin, a.top_origin);
  std::string ad = auth_head(a.rp_id, a.flags, a.count);
  // Always the credential's own key: the attestation key has no part in sign-in.
  std::string sig = key_.sign(ad + crypto::sha256(cd));
  if (a.break_signature) sig[sig.size() / 2] ^= 0x01;
  json::object resp{
      {"clientDataJSON", b64u(cd)}, {"authenticatorData", b64u(ad)}, {"signature", b64u(sig)}};
  // A reply without a handle lacks the member altogether.
  if (a.user_handle) resp["userHandle"] = b64u(*a.user_handle);
  json::object o{{"id", b64u(a.id)},
                 {"rawId", b64u(a.raw_id)},
                 {"type", "public-key"},
                 {"response", std::move(resp)},
                 {"clientExtensionResults", json::object()},
                 {"authenticatorAttachment", "platform"}};
  return json::serialize(o);
}

// For a test that has only the options text and no session. It returns the raw bytes, which is the
// form the challenge fields of both structs take before client_data encodes them.
std::string SoftAuthenticator::challenge_of(const std::string& options) {
  auto v = json::parse(options).value();
  return crypto::base64url_decode(v.as_object().at("challenge").as_string(),
                                  crypto::Padding::Unpadded)
      .value();
}

}  // namespace vc::passkey::testing

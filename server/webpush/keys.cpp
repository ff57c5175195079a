// P-256 keys from raw bytes, the VAPID key pair and its ES256 signatures.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <ostream>

#include "crypto/crypto.h"
#include "webpush/pkey.h"
#include "webpush/webpush.h"

namespace vc::webpush {
namespace {

// These deleters tie each OpenSSL object to a unique_ptr, so every early return below frees what
// was built so far.
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL's group name for the curve that p256() opens by NID and new_private_key() asks for as
// "P-256". All three must stay the same curve.
constexpr const char* kCurve = "prime256v1";

Group p256() {
  return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
}

// Turns the builder's fields into a key; selection says whether they hold a public key or a pair.
// The caller still owns bld, and whatever was pushed into it must stay alive until this returns,
// because the builder keeps pointers to strings and numbers until OSSL_PARAM_BLD_to_param copies
// them.
Result<Pkey> from_params(int selection, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !c || EVP_PKEY_fromdata_init(c.get()) != 1 ||
      EVP_PKEY_fromdata(c.get(), &raw, selection, params.get()) != 1)
    return fail(Error::invalid("not a P-256 key"));
  return Pkey(raw);
}

}  // namespace

// Takes only the uncompressed form: 0x04, then 32 bytes of X and 32 of Y, 65 in all. A 33-byte
// compressed point is refused by its length, before OpenSSL sees it.
Result<Pkey> public_key_of(std::string_view point) {
  if (point.size() != 65 || point[0] != 0x04) return fail(Error::invalid("not a P-256 point"));
  Group g = p256();
  Point p(g ? EC_POINT_new(g.get()) : nullptr);
  // oct2point refuses a point that is not on the curve.
  if (!p ||
      EC_POINT_oct2point(g.get(), p.get(), reinterpret_cast<const unsigned char*>(point.data()),
                         point.size(), nullptr) != 1)
    return fail(Error::invalid("not a P-256 point"));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return fail(Error::internal("build a P-256 key"));
  return from_params(EVP_PKEY_PUBLIC_KEY, bld.get());
}

// Builds a full key pair from the scalar alone by working out the public point, so callers need to
// keep only 32 bytes.
Result<Pkey> private_key_of(std::string_view scalar) {
  if (scalar.size() != 32) return fail(Error::invalid("not a P-256 scalar"));
  Group g = p256();
  Bn d(BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, nullptr));
  if (!g || !d) return fail(Error::internal("build a P-256 key"));
  // A valid scalar lies between 1 and the group order minus 1. Zero would give the point at
  // infinity, which has no 65-byte form.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0)
    return fail(Error::invalid("not a P-256 scalar"));
  Point pub(EC_POINT_new(g.get()));
  unsigned char oct[65];
  // With no second point given, EC_POINT_mul computes d times the curve's generator, which is the
  // public key.
  if (!pub || EC_POINT_mul(g.get(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(g.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, oct, sizeof oct,
                         nullptr) != sizeof oct)
    return fail(Error::internal("build a P-256 key"));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kCurve, 0) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, oct, sizeof oct))
    return fail(Error::internal("build a P-256 key"));
  return from_params(EVP_PKEY_KEYPAIR, bld.get());
}

Result<Pkey> new_private_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (k == nullptr) return fail(Error::internal("webpush: could not make a P-256 key"));
  return Pkey(k);
}

// Writes the same 65-byte form that public_key_of() reads. The length check refuses a key that
// exports its point in another form, such as 33 bytes compressed.
Result<std::string> public_point(const EVP_PKEY* key) {
  std::string out(65, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(),
                                      &len) != 1 ||
      len != 65)
    return fail(Error::internal("write a P-256 public key"));
  return out;
}

Result<std::string> private_scalar(const EVP_PKEY* key) {
  // Starts null so that OpenSSL allocates the number; d then owns it.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    return fail(Error::internal("write a P-256 private key"));
  Bn d(raw);
  std::string out(32, '\0');
  // Pads on the left with zeros to exactly 32 bytes. A scalar of 1 becomes 31 zero bytes and 0x01,
  // where an unpadded write would give one byte that private_key_of() refuses.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32)
    return fail(Error::internal("write a P-256 private key"));
  return out;
}

Result<Keys> Keys::of(std::shared_ptr<EVP_PKEY> key) {
  // The point is read while key still holds the pair; the next line moves key away.
  const std::string point = TRY(public_point(key.get()));
  return Keys(std::move(key), encode(point));
}

Result<Keys> Keys::make() {
  Pkey k = TRY(new_private_key());
  return of(std::shared_ptr<EVP_PKEY>(k.release(), PkeyFree{}));
}

// Reverses stored(). Errors from decoding and from the key check are replaced by fixed texts, so
// nothing of the stored value gets into a message.
Result<Keys> Keys::parse(std::string_view stored) {
  auto bytes = crypto::base64url_decode(stored, crypto::Padding::Unpadded);
  if (!bytes) return fail(Error::invalid("webpush: the stored key is not base64url"));
  auto k = private_key_of(*bytes);
  if (!k) return fail(Error::invalid("webpush: the stored key is not a P-256 key"));
  return of(std::shared_ptr<EVP_PKEY>(k->release(), PkeyFree{}));
}

std::string Keys::stored() const {
  auto s = private_scalar(key_.get());
  return s ? encode(*s) : std::string();
}

// Gives the ES256 form a JWT needs: r and s as 32 bytes each, 64 in all. OpenSSL writes DER
// instead, whose length varies, so the signature is unpacked and written again.
Result<std::string> Keys::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1)
    return fail(Error::internal("webpush: could not sign the token"));
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(Error::internal("webpush: could not sign the token"));
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets this copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)), ECDSA_SIG_free);
  if (!sig) return fail(Error::internal("webpush: could not read the signature"));
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Fixed-width halves let a reader split the signature at byte 32. An r that fits in 31 bytes
  // gets one leading zero.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    return fail(Error::internal("webpush: could not write the signature"));
  return out;
}

// Names the public half only, so printing a Keys through operator<< doesn't reveal the private
// scalar.
std::string Keys::to_string() const {
  return "web push key " + public_;
}

std::ostream& operator<<(std::ostream& os, const Keys& k) {
  return os << k.to_string();
}

}  // namespace vc::webpush

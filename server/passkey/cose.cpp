/*
 * Turns the CBOR bytes of a COSE public key into an OpenSSL key and checks signatures with such
 * keys. parse_cose_key first measures its input with walk, which builds no items, and only then
 * lets libcbor load it; it gathers the labels, chooses a branch by alg and passes the raw
 * coordinates or numbers to ec_key, rsa_key or the Ed25519 loader. The EC and RSA paths meet in
 * from_params. verify_signature accepts an EVP_PKEY from elsewhere too, so it asks key_fits first
 * whether key and algorithm belong together. Nothing is kept between calls.
 */
#include "passkey/cose.h"

#include <cbor.h>
#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <optional>

namespace vc::passkey {
namespace {

// The outermost item has depth 0, so depth 16 is still read and depth 17 is refused. The limit
// bounds the recursion of walk, which the input would otherwise control.
constexpr int kMaxDepth = 16;

Error bad(std::string reason) {
  return Error::invalid(std::move(reason));
}

// Walks one item from pos; pos ends after it.
Status walk(std::string_view b, size_t& pos, int depth) {
  if (depth > kMaxDepth) return fail(bad("CBOR nested too deep"));
  if (pos >= b.size()) return fail(bad("CBOR is cut short"));
  auto head = static_cast<uint8_t>(b[pos++]);
  // The top three bits of the head give the major type, the low five the length or value itself,
  // or how many bytes hold it. 0x42 splits into major 2 and info 2: a byte string of two bytes.
  int major = head >> 5;
  int info = head & 31;
  uint64_t n = info;
  if (info >= 24 && info <= 27) {
    // info 24, 25, 26 and 27 mean 1, 2, 4 and 8 bytes, most significant first. With info 25 and
    // the bytes 01 00, n becomes 256.
    size_t len = size_t{1} << (info - 24);
    if (b.size() - pos < len) return fail(bad("CBOR is cut short"));
    n = 0;
    for (size_t i = 0; i < len; ++i) n = n << 8 | static_cast<uint8_t>(b[pos++]);
  } else if (info > 27) {
    return fail(bad("CBOR of indefinite or reserved length"));
  }
  // pos never passes b.size(), so this subtraction cannot wrap.
  size_t left = b.size() - pos;
  switch (major) {
    case 0:
    case 1:
      return ok();
    case 2:
    case 3:
      // n is compared with what is left rather than added to pos first, since pos + n could
      // overflow for a huge n.
      if (n > left) return fail(bad("CBOR string longer than what follows"));
      pos += n;
      return ok();
    case 4:
    case 5: {
      // A map holds a key and a value per entry. Doubling can wrap (an n of 2^63 gives 0), which
      // is why the next line tests n as well as items. An item takes at least one byte, so a count
      // above the bytes left cannot be honest, and the loop stays bounded by the input.
      uint64_t items = major == 5 ? n * 2 : n;
      if (n > left || items > left) return fail(bad("CBOR container longer than what follows"));
      for (uint64_t i = 0; i < items; ++i) TRY(walk(b, pos, depth + 1));
      return ok();
    }
    case 6:
      // A tag is followed by exactly one item. It counts as a level, so a long chain of tags meets
      // the depth limit too.
      return walk(b, pos, depth + 1);
    default:
      return ok();  // simple values and floats carry their bytes in the head
  }
}

struct CborFree {
  // cbor_decref wants the address of the pointer and may set it to null; here that touches only
  // the local copy.
  void operator()(cbor_item_t* i) const { cbor_decref(&i); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

std::optional<int64_t> int_of(const cbor_item_t* i) {
  if (cbor_isa_uint(i)) {
    uint64_t v = cbor_get_int(i);
    // CBOR integers reach 2^64 - 1, so the upper half does not fit int64_t and yields no value
    // instead of wrapping.
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (cbor_isa_negint(i)) {
    uint64_t v = cbor_get_int(i);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    // CBOR stores a negative number as -1 minus the value, so a stored 6 is -7. The bound above
    // keeps the result at INT64_MIN or higher.
    return -1 - static_cast<int64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::string> bytes_of(const cbor_item_t* i) {
  if (!cbor_isa_bytestring(i) || !cbor_bytestring_is_definite(i)) return std::nullopt;
  // Copies the bytes, so the result may outlive the item.
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(i)),
                     cbor_bytestring_length(i));
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The builder keeps pointers to the numbers and strings pushed into it until
// OSSL_PARAM_BLD_to_param runs, so the callers' BIGNUMs and point string must live through this
// call. bld itself stays the caller's to free.
Result<Pkey> from_params(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return fail(Error::internal("build key parameters"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  // The && chain stops at the first failed step, and params is then freed in one place whether or
  // not a key was made.
  bool made = ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
              EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  if (!made) return fail(bad("the public key does not load"));
  // Takes ownership of raw, so the failing return below frees the key as well.
  Pkey key(raw);
  // An EC point is checked to lie on its curve (all three curves have
  // cofactor 1, so that is the whole check). An RSA key is left to its
  // bounds: the full check tests the modulus for primality, which costs
  // milliseconds, and a bad modulus only fails its signatures.
  if (std::string_view(type) == "EC") {
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1)
      return fail(bad("the public key is not a point on its curve"));
  }
  return key;
}

struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};

Result<Pkey> ec_key(const char* group, size_t coord, const std::string& x, const std::string& y) {
  // Fixed lengths matter because the coordinates are simply joined below: a short x would shift y.
  // A missing coordinate arrives as an empty string and is refused here.
  if (x.size() != coord || y.size() != coord)
    return fail(bad("EC coordinates of the wrong length"));
  // The uncompressed point form: a byte 04, then x, then y. On the 32-byte curve that makes 65
  // bytes.
  std::string point = "\x04" + x + y;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size()))
    return fail(Error::internal("build EC parameters"));
  return from_params("EC", bld.get());
}

Result<Pkey> rsa_key(const std::string& n, const std::string& e) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()),
                                               static_cast<int>(n.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()),
                                               static_cast<int>(e.size()), nullptr));
  if (!bn || !be) return fail(Error::internal("read RSA numbers"));
  // Counts significant bits, so leading zero bytes in n do not help a small modulus over the
  // minimum.
  int bits = BN_num_bits(bn.get());
  if (bits < 2048 || bits > 16384) return fail(bad(fmt::format("RSA modulus of {} bits", bits)));
  if (BN_is_zero(be.get()) || !BN_is_odd(be.get())) return fail(bad("RSA exponent is not odd"));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()))
    return fail(Error::internal("build RSA parameters"));
  return from_params("RSA", bld.get());
}

// Null means no digest, which holds for unknown algorithms and also for -8, as Ed25519 takes the
// data itself. Callers have to tell these two apart; key_fits and verify_signature both treat -8
// separately.
const EVP_MD* digest_of(int64_t alg) {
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
    default:
      return nullptr;
  }
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* p) const {
  EVP_PKEY_free(p);
}

Result<size_t> cbor_item_length(std::string_view bytes) {
  size_t pos = 0;
  TRY(walk(bytes, pos, 0));
  return pos;
}

Result<CoseKey> parse_cose_key(std::string_view bytes) {
  // This must come before cbor_load: it proves that the declared lengths fit the input before
  // libcbor allocates by them.
  size_t len = TRY(cbor_item_length(bytes));
  if (len != bytes.size()) return fail(bad("bytes after the COSE key"));
  cbor_load_result res{};
  Cbor item(cbor_load(reinterpret_cast<cbor_data>(bytes.data()), bytes.size(), &res));
  if (!item || res.error.code != CBOR_ERR_NONE || res.read != bytes.size())
    return fail(bad("the COSE key is not CBOR"));
  if (!cbor_isa_map(item.get())) return fail(bad("the COSE key is not a map"));
  // The values are borrowed from item, which owns the whole tree and lives until the function
  // returns.
  std::map<int64_t, const cbor_item_t*> labels;
  cbor_pair* pairs = cbor_map_handle(item.get());
  for (size_t i = 0; i < cbor_map_size(item.get()); ++i) {
    std::optional<int64_t> label = int_of(pairs[i].key);
    if (!label) return fail(bad("a COSE key label is not an integer"));
    // emplace does not replace an entry, so a repeated label shows up as a failed insert instead
    // of one value silently winning.
    if (!labels.emplace(*label, pairs[i].value).second)
      return fail(bad(fmt::format("COSE key label {} twice", *label)));
  }
  auto integer = [&](int64_t label) -> std::optional<int64_t> {
    auto it = labels.find(label);
    return it == labels.end() ? std::nullopt : int_of(it->second);
  };
  // A missing label and one of another type both give an empty string. The length checks in the
  // branches below turn that into an error.
  auto byte_string = [&](int64_t label) -> std::string {
    auto it = labels.find(label);
    if (it == labels.end()) return {};
    return bytes_of(it->second).value_or("");
  };
  std::optional<int64_t> kty = integer(1);
  std::optional<int64_t> alg = integer(3);
  if (!kty || !alg) return fail(bad("the COSE key lacks kty or alg"));
  CoseKey out{.alg = *alg, .key = nullptr};
  // Label -1 is the curve for EC and Ed25519 keys but the modulus for RSA, where it is a byte
  // string and crv stays empty. An empty crv compares unequal to any number, so a key without a
  // curve fails the comparisons below.
  std::optional<int64_t> crv = integer(-1);
  switch (*alg) {
    case -7:
    case -35:
    case -36: {
      const int64_t want = *alg == -7 ? 1 : *alg == -35 ? 2 : 3;
      if (*kty != 2 || crv != want) return fail(bad("EC key type or curve does not fit its alg"));
      const char* group = want == 1 ? "prime256v1" : want == 2 ? "secp384r1" : "secp521r1";
      // The largest curve has 521 bits, which need 66 bytes.
      const size_t coord = want == 1 ? 32 : want == 2 ? 48 : 66;
      out.key = TRY(ec_key(group, coord, byte_string(-2), byte_string(-3)));
      return out;
    }
    case -8: {
      if (*kty != 1 || crv != 6) return fail(bad("EdDSA key type or curve does not fit its alg"));
      std::string x = byte_string(-2);
      if (x.size() != 32) return fail(bad("Ed25519 key of the wrong length"));
      out.key.reset(EVP_PKEY_new_raw_public_key(
          EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
      if (!out.key) return fail(bad("the Ed25519 key does not load"));
      return out;
    }
    case -257:
    case -258:
    case -259:
    case -37:
    case -38:
    case -39: {
      if (*kty != 3) return fail(bad("RSA key type does not fit its alg"));
      std::string n = byte_string(-1);
      std::string e = byte_string(-2);
      // The cap of eight bytes on e bounds the cost of each later verification, which grows with
      // the exponent.
      if (n.empty() || e.empty() || e.size() > 8) return fail(bad("RSA key lacks n or e"));
      out.key = TRY(rsa_key(n, e));
      return out;
    }
    default:
      return fail(bad(fmt::format("COSE algorithm {} is not offered", *alg)));
  }
}

bool key_fits(int64_t alg, EVP_PKEY* key) {
  switch (alg) {
    case -7:
    case -35:
    // The curve is compared as well as the key type, so a P-384 key does not pass for -7. A caller
    // may bring a key that did not come from parse_cose_key, such as one from a certificate.
    case -36: {
      if (!EVP_PKEY_is_a(key, "EC")) return false;
      char group[64] = {};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                         &len) != 1)
        return false;
      std::string_view g(group, len);
      return alg == -7 ? g == "prime256v1" : alg == -35 ? g == "secp384r1" : g == "secp521r1";
    }
    case -8:
      return EVP_PKEY_is_a(key, "ED25519");
    default:
      // digest_of is null for an unknown algorithm, so this answers false for it whatever the key.
      return digest_of(alg) && EVP_PKEY_is_a(key, "RSA");
  }
}

bool verify_signature(int64_t alg, EVP_PKEY* key, std::string_view data, std::string_view sig) {
  // finish_add passes on the result of X509_get0_pubkey, which can be null; that counts as a
  // signature that does not verify.
  if (!key || !key_fits(alg, key)) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!m) return false;
  // EVP_DigestVerifyInit sets pctx to a context that belongs to m, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // OpenSSL requires a null digest for Ed25519.
  const EVP_MD* md = alg == -8 ? nullptr : digest_of(alg);
  if (EVP_DigestVerifyInit(m.get(), &pctx, md, nullptr, key) != 1) return false;
  // An RSA key defaults to PKCS #1 v1.5 padding, so only the PSS algorithms need settings. They
  // must be made after the init and before the verification.
  if (alg == -37 || alg == -38 || alg == -39) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
      return false;
  }
  // The one-shot call is needed because Ed25519 has no update and final steps. It can return 0 or
  // a negative number on failure, so only 1 counts as success.
  return EVP_DigestVerify(m.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

}  // namespace vc::passkey

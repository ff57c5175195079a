// The message encryption and the checks of a subscription, over OpenSSL 3's
// EVP interfaces (HKDF is written over HMAC-SHA256: two short steps).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "crypto/crypto.h"
#include "webpush/pkey.h"
#include "webpush/webpush.h"

namespace vc::webpush {
namespace {

// The salt is the HMAC key and the input secret is the message; swapping the two gives another
// result without any error. The output is 32 bytes.
std::string hkdf_extract(std::string_view salt, std::string_view ikm) {
  return crypto::hmac_sha256(salt, ikm);
}

// One block is enough: every length here is at most 32 bytes.
std::string hkdf_expand(std::string_view prk, std::string_view info, size_t n) {
  std::string in(info);
  // The number of the block. HKDF chains blocks numbered from 1, and with a single block the chain
  // is just HMAC(prk, info, 0x01) cut to n bytes.
  in.push_back('\x01');
  return crypto::hmac_sha256(prk, in).substr(0, n);
}

// The shared secret of our private key and the other side's public key. The first derive call has
// no buffer and asks for the length, the second fills it; len may come back smaller, hence the
// resize.
Result<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> c(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t len = 0;
  if (!c || EVP_PKEY_derive_init(c.get()) != 1 || EVP_PKEY_derive_set_peer(c.get(), peer) != 1 ||
      EVP_PKEY_derive(c.get(), nullptr, &len) != 1)
    return fail(Error::internal("webpush: key agreement failed"));
  std::string out(len, '\0');
  if (EVP_PKEY_derive(c.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1)
    return fail(Error::internal("webpush: key agreement failed"));
  out.resize(len);
  return out;
}

// AES-128-GCM; returns the ciphertext with the tag behind it. OpenSSL is handed bare pointers, so
// the caller must supply a key of 16 bytes and a nonce of 12.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    EVP_CIPHER_CTX_free);
  // GCM keeps the length of the text, so the tag starts exactly at plain.size(). It can be fetched
  // only after EncryptFinal has completed it.
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0, fin = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!c ||
      EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(c.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          o + plain.size()) != 1)
    return fail(Error::internal("webpush: encryption failed"));
  return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
  return crypto::base64url_encode(bytes, crypto::Padding::Unpadded);
}

// Accepts base64url with or without trailing '=' and with white space around it, since the decoder
// underneath is asked for the unpadded form.
Result<std::string> decode(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return crypto::base64url_decode(text, crypto::Padding::Unpadded);
}

// Zeros to add so that text, delimiter byte and padding fill whole blocks of 256, which hides the
// exact length. For n = 10 that is 245, as 10 + 1 + 245 = 256; for n = 255 it is 0. Near the limit
// the padding shrinks to the room left. Returns -1 for a message over the limit.
int64_t pad_for(size_t n) {
  if (n > kMaxMessage) return -1;
  const size_t to_block = (256 - (n + 1) % 256) % 256;
  return static_cast<int64_t>(std::min(to_block, kMaxMessage - n));
}

// Uses no randomness of its own: the same arguments give the same body. Salt and ephemeral key
// must be new for each message, because together they determine the AES key and nonce; encrypt()
// sees to that.
Result<std::string> encrypt_with(std::string_view message, std::string_view p256dh,
                                 std::string_view auth, std::string_view salt,
                                 std::string_view ephemeral, int64_t pad) {
  // The sign of pad is tested before the cast, which would turn a negative number into a huge one.
  if (message.size() > kMaxMessage || pad < 0 ||
      message.size() + static_cast<size_t>(pad) > kMaxMessage)
    return fail(Error::invalid(std::string(kTooLong)));
  auto browser = public_key_of(p256dh);
  if (!browser) return fail(Error::invalid(std::string(kBadBrowserKey)));
  if (auth.size() != 16 || salt.size() != 16)
    return fail(Error::invalid(std::string(kBadSecretSize)));
  auto own = TRY(private_key_of(ephemeral));
  const std::string own_public = TRY(public_point(own.get()));

  const std::string secret = TRY(ecdh(own.get(), browser->get()));
  // Two rounds of extract and expand: the first mixes the browser's auth secret into the shared
  // secret, the second mixes in the salt of this message.
  const std::string prk_key = hkdf_extract(auth, secret);
  std::string key_info = "WebPush: info";
  key_info.push_back('\0');
  // The browser's key goes before the sender's. The receiver builds the same string, and another
  // order would give it other keys.
  key_info.append(p256dh);
  key_info.append(own_public);
  const std::string ikm = hkdf_expand(prk_key, key_info, 32);
  const std::string prk = hkdf_extract(salt, ikm);
  const std::string cek =
      hkdf_expand(prk, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce = hkdf_expand(prk, std::string_view("Content-Encoding: nonce\0", 24), 12);

  std::string plain(message);
  // 0x02 marks the end of the text in the last record. The receiver skips the zeros from the back
  // until it meets this byte, so text that itself ends in zeros survives.
  plain.push_back('\x02');
  plain.append(static_cast<size_t>(pad), '\0');
  const std::string sealed = TRY(seal(cek, nonce, plain));

  std::string body;
  body.reserve(kHeaderSize + sealed.size());
  body.append(salt);
  // The record size goes out as four bytes, highest first: 4096 becomes 00 00 10 00.
  const uint32_t rs = kRecordSize;
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>((rs >> shift) & 0xff));
  body.push_back(static_cast<char>(own_public.size()));
  body.append(own_public);
  body.append(sealed);
  return body;
}

// The length is settled first, so a message that is too long fails before any key is made. The new
// key is passed on as its private scalar, from which encrypt_with rebuilds the pair.
Result<std::string> encrypt(std::string_view message, std::string_view p256dh,
                            std::string_view auth) {
  const int64_t pad = pad_for(message.size());
  if (pad < 0) return fail(Error::invalid(std::string(kTooLong)));
  const std::string salt = TRY(crypto::random_bytes(16));
  auto key = TRY(new_private_key());
  const std::string scalar = TRY(private_scalar(key.get()));
  return encrypt_with(message, p256dh, auth, salt, scalar, pad);
}

Result<boost::urls::url> check_endpoint(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpoint) return fail(Error::invalid(std::string(kEndpointTooLong)));
  auto bad = [] { return fail(Error::invalid(std::string(kEndpointNotHttps))); };
  auto parsed = boost::urls::parse_absolute_uri(endpoint);
  if (!parsed) {
    // A fragment is allowed by the grammar only in a URI reference.
    return bad();
  }
  boost::urls::url u(*parsed);
  if (to_lower_ascii(u.scheme()) != "https") return bad();
  u.set_scheme("https");
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_fragment())
    return bad();
  return u;
}

// Turns the two texts of a subscription into raw bytes. The key must be an uncompressed P-256
// point, 1 + 32 + 32 = 65 bytes, that also loads as a key; the secret must be 16 bytes.
Result<BrowserKeys> parse_key(std::string_view p256dh, std::string_view auth) {
  auto p = decode(p256dh);
  if (!p || p->size() != 65 || !public_key_of(*p))
    return fail(Error::invalid(std::string(kBadP256dh)));
  auto a = decode(auth);
  if (!a || a->size() != 16) return fail(Error::invalid(std::string(kBadAuth)));
  return BrowserKeys{.p256dh = std::move(*p), .auth = std::move(*a)};
}

}  // namespace vc::webpush

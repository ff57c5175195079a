#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vc::crypto {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string encode64(std::string_view bytes, std::string_view alphabet, Padding padding) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (padding == Padding::Padded) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

Result<std::string> decode64(std::string_view text, std::string_view alphabet, Padding padding,
                             std::string_view name) {
  auto bad = [&](std::string_view why) {
    return fail(Error::invalid(std::string(name) + ": " + std::string(why)));
  };
  std::array<int8_t, 256> value{};
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k)
    value[static_cast<uint8_t>(alphabet[k])] = static_cast<int8_t>(k);

  if (padding == Padding::Padded) {
    if (text.size() % 4 != 0) return bad("length is not a multiple of 4");
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  if (text.size() % 4 == 1) return bad("truncated");

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value[static_cast<uint8_t>(c)];
    if (v < 0) return bad(c == '=' ? "unexpected padding" : "character outside the alphabet");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // Leftover bits must be zero, or two texts would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return bad("stray bits in the last character");
  return out;
}

// EVP_sha256() and HMAC() look their algorithms up by name in OpenSSL's
// provider store on every call, and a digest context takes a reference on
// the shared algorithm: at fifteen threads a short digest took 6.5 us that
// way against 0.26 with the algorithms fetched once and each thread keeping
// its contexts, and the lookups run code and tables a request never needs
// otherwise. Both contexts are set up again for every digest; the fetched
// algorithms stay for the process's life.

// Frees what OpenSSL made with its own function, with the owner.
template <class T, void (*Free)(T*)>
struct Freed {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freed<T, Free>>;

// An algorithm fetched once: none means OpenSSL lacks its default provider,
// which nothing here can run without.
template <class T>
T* fetched(T* algorithm) {
  if (algorithm == nullptr) std::abort();
  return algorithm;
}

EVP_MD* sha256_method() {
  static EVP_MD* const md = fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md;
}

EVP_MAC* hmac_method() {
  static EVP_MAC* const mac = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac;
}

EVP_MD_CTX* thread_digest() {
  thread_local const Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  return ctx.get();
}

// A thread's HMAC context, its digest set once; each use gives it the key.
EVP_MAC_CTX* thread_hmac() {
  thread_local const Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx = [] {
    Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> c(EVP_MAC_CTX_new(hmac_method()));
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

}  // namespace

Status fill_random(std::span<uint8_t> out) {
  // The kernel's generator, which OpenSSL's own seeds from: OpenSSL would
  // set up a generator of its own on every thread that first asks, through
  // a megabyte of its code, for the few tokens a sign-in draws. A call
  // gives at most 32 MiB, and a signal may cut it short; never fewer bytes
  // than asked for once the system's pool is ready, which it waits for.
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::internal("secure random source failed"));
    out = out.subspan(static_cast<size_t>(n));
  }
  return ok();
}

Result<std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  TRY(fill_random(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(Error::invalid("hex: odd length"));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(Error::invalid("hex: not a lower-case hex digit"));
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

void prepare() {
  // The fetches run a large part of OpenSSL once; the digests after them
  // run only the little the algorithms need.
  sha256_method();
  hmac_method();
}

std::string sha256(std::string_view data) {
  std::string md(32, '\0');
  unsigned int len = 0;
  EVP_MD_CTX* ctx = thread_digest();
  // Only fails when OpenSSL cannot allocate, which nothing here can recover
  // from.
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, sha256_method(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(md.data()), &len) != 1 ||
      len != md.size())
    std::abort();
  return md;
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string md(32, '\0');
  size_t len = 0;
  EVP_MAC_CTX* ctx = thread_hmac();
  // A null key would keep the last call's key: an empty one is given a
  // place to point at.
  static constexpr unsigned char kNoKey = 0;
  const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  // As with sha256: only an allocation failure inside OpenSSL ends here.
  if (ctx == nullptr || EVP_MAC_init(ctx, k, key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(md.data()), &len, md.size()) != 1 ||
      len != md.size())
    std::abort();
  return md;
}

std::string base64_encode(std::string_view bytes, Padding padding) {
  return encode64(bytes, kStdAlphabet, padding);
}

Result<std::string> base64_decode(std::string_view text, Padding padding) {
  return decode64(text, kStdAlphabet, padding, "base64");
}

std::string base64url_encode(std::string_view bytes, Padding padding) {
  return encode64(bytes, kUrlAlphabet, padding);
}

Result<std::string> base64url_decode(std::string_view text, Padding padding) {
  return decode64(text, kUrlAlphabet, padding, "base64url");
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vc::crypto

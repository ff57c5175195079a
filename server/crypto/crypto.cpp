#include "crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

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

}  // namespace

Status fill_random(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; draw in pieces so any span works.
  while (!out.empty()) {
    size_t n = std::min<size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
      return fail(Error::internal("secure random source failed"));
    out = out.subspan(n);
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

std::string sha256(std::string_view data) {
  std::string md(32, '\0');
  unsigned int len = 0;
  // Only fails when OpenSSL cannot allocate a digest context, which nothing
  // here can recover from.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(md.data()), &len,
                 EVP_sha256(), nullptr) != 1 ||
      len != md.size())
    std::abort();
  return md;
}

std::string sha256_hex(std::string_view data) {
  return hex_encode(sha256(data));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string md(32, '\0');
  unsigned int len = 0;
  // As with sha256: only an allocation failure inside OpenSSL ends here.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(md.data()), &len) == nullptr ||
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

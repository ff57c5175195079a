/*
 * Seals secret setting values with AES-256-GCM and opens them again. A box holds one 32-byte key,
 * given directly or loaded from a key file that is made when it does not exist. Sealing packs
 * nonce, ciphertext and tag into one string, encodes it as base64 and puts the sealed prefix in
 * front; opening undoes these steps in reverse and gives out the text only after the tag has been
 * checked. The setting name is authenticated on both sides, so both calls need the same one.
 */
#include "settings/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/io.h"

namespace vc::settings {
namespace {

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error crypto_error(std::string_view what) {
  return Error::internal("settings secret: " + std::string(what));
}

std::string b64_encode(const std::string& raw) {
  // Each started group of 3 bytes becomes 4 characters. EVP_EncodeBlock also writes a closing NUL,
  // which falls on the string's own terminator and is not counted in n.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(crypto_error("sealed value is damaged"));
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return fail(crypto_error("sealed value is damaged"));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off. A sealed empty
  // value has 28 raw bytes, which make 40 characters ending in "=="; they decode to 30 bytes, less
  // 2 for the padding.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

// The last element is what follows the final dot, or the whole key without one. The store asks
// this on reading as well as on writing: if a key stops counting as secret, its stored sealed text
// is returned unopened.
bool is_secret_key(std::string_view key) {
  auto dot = key.rfind('.');
  std::string_view last = dot == std::string_view::npos ? key : key.substr(dot + 1);
  if (last == "password") return true;
  return last.ends_with("_key") && last != "site_key";
}

std::unique_ptr<SecretBox> SecretBox::from_key(const Key& key) {
  return std::unique_ptr<SecretBox>(new SecretBox(key));
}

Result<std::unique_ptr<SecretBox>> SecretBox::open_or_create(const std::string& key_file) {
  Key key{};
  auto existing = io::read_file(key_file);
  if (existing) {
    if (existing->size() != key.size())
      return fail(Error::invalid("settings key " + key_file + " is damaged (expected 32 bytes)"));
    std::copy(existing->begin(), existing->end(), key.begin());
    return from_key(key);
  }
  // Only a missing file leads to a new key. After any other read error a fresh key would be wrong,
  // as values sealed under the existing one would not open with it.
  if (existing.error().sys_errno() != ENOENT && !existing.error().is(ErrorKind::NotFound))
    return fail(existing.error().wrap("read settings key"));
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return fail(crypto_error("no random bytes"));
  // O_EXCL: when two processes race, the loser reads the winner's key.
  int fd = ::open(key_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return open_or_create(key_file);
    return fail(Error::from_errno(errno, "create settings key"));
  }
  io::FdWriter w{io::Fd(fd)};
  auto st = w.write(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The key must be flushed to disk before anything is sealed under it. After a failure the file
  // is removed, since a partly written key would be refused as damaged on the next start.
  if (!st || ::fsync(w.fd().get()) != 0) {
    ::unlink(key_file.c_str());
    return fail(st ? Error::from_errno(errno, "write settings key")
                   : st.error().wrap("write settings key"));
  }
  return from_key(key);
}

Result<std::string> SecretBox::seal(std::string_view setting, std::string_view plain) const {
  // The layout is nonce, ciphertext, tag. GCM adds no padding, so the ciphertext is as long as the
  // text: 6 bytes of text give 12 + 6 + 16 = 34 raw bytes. The nonce must be fresh for each call,
  // because repeating one under the same key breaks GCM.
  std::string raw(kNonce + plain.size() + kTag, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  auto* body = nonce + kNonce;
  if (RAND_bytes(nonce, kNonce) != 1) return fail(crypto_error("no random bytes"));
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update without an output buffer feeds in the setting name as authenticated data, which has
  // to come before the text. The tag exists only after the final step.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(setting.data()),
                        static_cast<int>(setting.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, body + plain.size()) != 1)
    return fail(crypto_error("cannot seal"));
  return std::string(kSealedPrefix) + b64_encode(raw);
}

Result<std::string> SecretBox::open(std::string_view setting, std::string_view sealed) const {
  if (!sealed.starts_with(kSealedPrefix)) return fail(crypto_error("value is not sealed"));
  std::string raw = TRY(b64_decode(sealed.substr(kSealedPrefix.size())));
  if (raw.size() < kNonce + kTag) return fail(crypto_error("sealed value is damaged"));
  auto* nonce = reinterpret_cast<unsigned char*>(raw.data());
  auto* body = nonce + kNonce;
  size_t body_len = raw.size() - kNonce - kTag;
  std::string plain(body_len, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds the
  // bytes in plain are unverified, so a failure returns the error and drops them.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(setting.data()),
                        static_cast<int>(setting.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &len, body, static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, body + body_len) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + len, &len) != 1)
    return fail(crypto_error("sealed value does not open with this server's key"));
  return plain;
}

}  // namespace vc::settings

/*
 * Decides who may download from a stored setting, and makes random ids in lower-case base32.
 */
#include "offline/access.h"

#include "crypto/crypto.h"
#include "settings/store.h"

namespace vc::offline {

std::string access_setting(const Context& ctx, const settings::Store* store) {
  if (store == nullptr) return "admins";
  auto v = store->get(ctx, kAccessKey, "admins");
  // A failed read leaves the default: downloads never fail on the switch.
  if (!v) return "admins";
  if (*v == "none" || *v == "everyone") return *v;
  // Any other stored text counts as "admins", so an unknown value does not open downloads to
  // everyone.
  return "admins";
}

bool may_download(std::string_view access, bool is_admin) {
  return access == "everyone" || (access == "admins" && is_admin);
}

std::string base32_lower(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  // Fewer than 5 bits wait between bytes, so bits shifted off the top were already written. The
  // byte 0xFF gives 31, "7", then its last three bits padded to 28, "4".
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::string> new_id() {
  // 10 bytes are 80 bits, exactly 16 letters with no padding bits.
  const std::string raw = TRY(crypto::random_bytes(10));
  return base32_lower(raw);
}

}  // namespace vc::offline

/*
 * Turns passwords into Argon2id hash texts and checks passwords against them. Hashing checks the
 * length, draws a salt, derives a key and formats all of it into one string. Checking goes the
 * other way: it splits the string, bounds its costs, decodes salt and key, derives again with the
 * stored parameters and compares. Both ways meet in derive, so its argument order decides whether
 * stored hashes still match.
 */
#include "auth/password.h"

#include <argon2.h>
#include <fmt/format.h>

#include <optional>

#include "auth/account_input.h"
#include "base/text.h"
#include "crypto/crypto.h"

namespace vc::auth {
namespace {

// Wide bounds on what a stored hash may ask for: far above anything this
// server writes, far below what would hurt it.
constexpr int64_t kMaxMemoryKib = 1 << 20;  // 1 GiB
constexpr int64_t kMaxPasses = 16;
constexpr int64_t kMaxLanes = 16;
// Lower than the 16 and 32 bytes written today, so hashes with a shorter salt or key can still be
// checked.
constexpr size_t kMinStoredSalt = 8;
constexpr size_t kMinStoredKey = 16;

// With kNewHashParams the text starts "$argon2id$v=19$m=65536,t=3,p=2$", then 22 characters for
// the 16-byte salt and 43 for the 32-byte key.
std::string hash_text(const HashParams& p, std::string_view salt, std::string_view key) {
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", static_cast<int>(ARGON2_VERSION_13),
                     p.memory_kib, p.passes, p.lanes,
                     crypto::base64_encode(salt, crypto::Padding::Unpadded),
                     crypto::base64_encode(key, crypto::Padding::Unpadded));
}

// Argon2id of password and salt into key (whose size is the key length).
bool derive(const HashParams& p, std::string_view password, std::string_view salt,
            std::string& key) {
  // The library takes passes before memory, the reverse of the order in HashParams.
  return argon2id_hash_raw(p.passes, p.memory_kib, p.lanes, password.data(), password.size(),
                           salt.data(), salt.size(), key.data(), key.size()) == ARGON2_OK;
}

// One "name=<digits>" field of "m=..,t=..,p=..".
std::optional<int64_t> param(std::string_view field, std::string_view name) {
  // The size test comes before the index, so a field that is only the name is not read past its
  // end.
  if (!field.starts_with(name) || field.size() <= name.size() || field[name.size()] != '=')
    return std::nullopt;
  auto digits = field.substr(name.size() + 1);
  // Digits only: no sign, no spaces, nothing after.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return parse_int(digits);
}

std::optional<HashParams> read_params(std::string_view text) {
  auto fields = split(text, ',');
  // The order is fixed as well: "t=3,m=65536,p=2" is refused.
  if (fields.size() != 3) return std::nullopt;
  auto m = param(fields[0], "m");
  auto t = param(fields[1], "t");
  auto p = param(fields[2], "p");
  if (!m || !t || !p) return std::nullopt;
  // Checked while still 64 bits wide: cast first, 4294967297 would become 1 and pass.
  if (*m < 1 || *m > kMaxMemoryKib || *t < 1 || *t > kMaxPasses || *p < 1 || *p > kMaxLanes)
    return std::nullopt;
  return HashParams{static_cast<uint32_t>(*m), static_cast<uint32_t>(*t),
                    static_cast<uint32_t>(*p)};
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  return hash_password_with(password, kNewHashParams);
}

Result<std::string> hash_password_with(std::string_view password, const HashParams& params) {
  // Refused before any salt is drawn or memory spent.
  TRY(check_password_length(password));
  std::string salt = TRY_WRAP(crypto::random_bytes(kSaltBytes), "hash password");
  std::string key(kKeyBytes, '\0');
  if (!derive(params, password, salt, key))
    return fail(Error::internal("hash password: argon2id failed"));
  return hash_text(params, salt, key);
}

bool verify_password(std::string_view stored, std::string_view password) {
  // "$argon2id$v=19$m=..,t=..,p=..$salt$key": six parts, the first empty.
  auto parts = split(stored, '$');
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  // The costs are bounded here, before derive allocates what they ask for.
  auto params = read_params(parts[3]);
  if (!params) return false;
  auto salt = crypto::base64_decode(parts[4], crypto::Padding::Unpadded);
  auto want = crypto::base64_decode(parts[5], crypto::Padding::Unpadded);
  if (!salt || !want || salt->size() < kMinStoredSalt || want->size() < kMinStoredKey) return false;
  // Sized from the stored key, since Argon2id output depends on the length asked for.
  std::string got(want->size(), '\0');
  if (!derive(*params, password, *salt, got)) return false;
  // The time taken does not tell how many leading bytes matched.
  return crypto::constant_time_equal(got, *want);
}

const std::string& dummy_hash() {
  // Built once, on first use, by formatting alone. Salt and key have their usual lengths, so
  // verify_password does not turn it away early and runs a full derivation.
  static const std::string kDummy =
      hash_text(kNewHashParams, std::string(kSaltBytes, '\0'), std::string(kKeyBytes, '\0'));
  return kDummy;
}

}  // namespace vc::auth

// Protection at rest for secret settings (API keys, bot-check secret keys,
// passwords): sealed with AES-256-GCM under a key kept in its own owner-only
// file, so a copy of the database alone does not give them away.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vc::settings {

// True for keys whose values are secrets: a last element "password" or one
// ending in "_key" other than the public "site_key".
bool is_secret_key(std::string_view key);

// Stored values that begin with this are sealed.
inline constexpr std::string_view kSealedPrefix = "sealed:v1:";

class SecretBox {
 public:
  using Key = std::array<uint8_t, 32>;

  // Reads the key file, or makes one with a fresh random key (mode 0600).
  static Result<std::unique_ptr<SecretBox>> open_or_create(const std::string& key_file);
  static std::unique_ptr<SecretBox> from_key(const Key& key);

  // The sealed text for a value stored under setting; bound to that setting
  // so a sealed value moved to another key does not open.
  Result<std::string> seal(std::string_view setting, std::string_view plain) const;
  // The plain value of a sealed text.
  Result<std::string> open(std::string_view setting, std::string_view sealed) const;

 private:
  explicit SecretBox(const Key& key) : key_(key) {}
  Key key_;
};

}  // namespace vc::settings

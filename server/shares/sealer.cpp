#include "shares/sealer.h"

#include "crypto/crypto.h"

namespace vc::shares {
namespace {

// Not a setting's name: settings are sealed under their keys.
constexpr std::string_view kLabel = "shares:sign-in password";

class BoxSealer final : public Sealer {
 public:
  explicit BoxSealer(std::shared_ptr<const settings::SecretBox> box) : box_(std::move(box)) {}

  // The sealed bytes are the box's raw nonce, text and tag; its text form
  // is its prefix and their Base64.
  Result<std::string> seal(std::string_view clear) override {
    auto text = TRY(box_->seal(kLabel, clear));
    return crypto::base64_decode(std::string_view(text).substr(settings::kSealedPrefix.size()),
                                 crypto::Padding::Padded);
  }
  Result<std::string> open(std::string_view sealed) override {
    if (sealed.empty()) return fail(Error::invalid("empty"));
    return box_->open(kLabel, std::string(settings::kSealedPrefix) +
                                  crypto::base64_encode(sealed, crypto::Padding::Padded));
  }

 private:
  std::shared_ptr<const settings::SecretBox> box_;
};

}  // namespace

std::unique_ptr<Sealer> box_sealer(std::shared_ptr<const settings::SecretBox> box) {
  return std::make_unique<BoxSealer>(std::move(box));
}

}  // namespace vc::shares

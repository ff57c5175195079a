// The sign-in check of a server without one, as Settings answers it.
#pragma once

#include "challenge/gate.h"

namespace vc::api {

// Settings leaves "challenge" out, trying a token finds the check off, and
// a change answers 503 "sign-in protection is not available".
class SignInCheckOff final : public challenge::Protection {
 public:
  Status usable() const override;
  bool fixed() const override { return false; }
  bool disabled() const override { return false; }
  const challenge::Provider* provider(std::string_view) const override { return nullptr; }
  std::vector<const challenge::Provider*> providers() const override { return {}; }
  challenge::InstalledKeys keys() const override { return {}; }
  const challenge::Provider* on() const override { return nullptr; }
  Status verify(const Context& ctx, std::string_view token, std::string_view client_ip) override;
  Status save(const Context& ctx, const challenge::KeyStore& store, const challenge::Provider* p,
              std::string site, std::string secret) override;
};

}  // namespace vc::api

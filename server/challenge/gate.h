// The server's one bot-check gate: which provider is active with which
// keys. The keys record is replaced whole, so a check running while an
// admin saves keys uses the old record or the new one, never a mix.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "auth/challenge.h"
#include "challenge/meter.h"
#include "challenge/provider.h"

namespace vc::settings {
class Store;
}

namespace vc::challenge {

struct InstalledKeys {
  const Provider* provider = nullptr;
  std::string site;
  std::string secret;
};

struct GateOptions {
  bool fixed = false;     // keys come from the configuration; Settings may not change them
  bool disabled = false;  // the configuration turns the check off whatever the keys
};

class Gate final : public auth::Challenge {
 public:
  // providers in gate order: Turnstile, then reCAPTCHA.
  Gate(std::vector<std::unique_ptr<Provider>> providers, GateOptions options);

  bool fixed() const { return options_.fixed; }
  bool disabled() const { return options_.disabled; }
  // The provider named exactly so, or null.
  const Provider* provider(std::string_view name) const;
  std::vector<const Provider*> providers() const;

  // Installs the keys when the provider is given and both keys are not
  // empty; otherwise the check is off.
  void set(const Provider* p, std::string site, std::string secret);
  // The installed keys, disabled or not (provider null: none).
  InstalledKeys keys() const;
  // The installed provider unless the gate is disabled.
  const Provider* on() const;

  bool required() const override { return on() != nullptr; }
  bool scarce() const override;
  Status verify(const Context& ctx, std::string_view token, std::string_view client_ip) override;

  // Reads the keys from settings: the first provider with both keys stored
  // is installed; the names of later providers with keys are returned. A
  // read error leaves the keys as they were.
  Result<std::vector<std::string>> load(const Context& ctx, const KeyStore& store);
  // Stores the provider's keys and deletes every other provider's in one
  // write, then installs them; p null or an empty site key turns it off.
  Status save(const Context& ctx, const KeyStore& store, const Provider* p, std::string site,
              std::string secret);

 private:
  std::vector<std::unique_ptr<Provider>> providers_;
  const GateOptions options_;
  std::atomic<std::shared_ptr<const InstalledKeys>> keys_;
};

// The settings store as the bot check sees it.
class SettingsKeys final : public KeyStore {
 public:
  explicit SettingsKeys(const settings::Store& s) : s_(s) {}
  Result<std::string> get(const Context& ctx, std::string_view key,
                          std::string_view fallback) const override;
  Status set(const Context& ctx, std::string_view key, std::string_view value) const override;
  Status set_many(const Context& ctx,
                  const std::map<std::string, std::string>& values) const override;

 private:
  const settings::Store& s_;
};

}  // namespace vc::challenge

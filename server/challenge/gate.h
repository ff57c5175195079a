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

// The sign-in check as Settings shows, changes and tries it: the Gate, or
// the Off form of a server without one, which Settings leaves out and
// whose change answers its refusal.
class Protection {
 public:
  virtual ~Protection() = default;
  // ok while the check can be shown and changed; the refusal when not.
  virtual Status usable() const = 0;
  // Keys come from the configuration; Settings may not change them.
  virtual bool fixed() const = 0;
  // The configuration turns the check off whatever the keys.
  virtual bool disabled() const = 0;
  // The provider named exactly so, or null.
  virtual const Provider* provider(std::string_view name) const = 0;
  virtual std::vector<const Provider*> providers() const = 0;
  // The installed keys, disabled or not (provider null: none).
  virtual InstalledKeys keys() const = 0;
  // The installed provider unless the gate is disabled.
  virtual const Provider* on() const = 0;
  virtual Status verify(const Context& ctx, std::string_view token, std::string_view client_ip) = 0;
  // Stores the provider's keys and deletes every other provider's in one
  // write, then installs them; p null or an empty site key turns it off.
  virtual Status save(const Context& ctx, const KeyStore& store, const Provider* p,
                      std::string site, std::string secret) = 0;
};

class Gate final : public auth::Challenge, public Protection {
 public:
  // providers in gate order: Turnstile, then reCAPTCHA.
  Gate(std::vector<std::unique_ptr<Provider>> providers, GateOptions options);

  Status usable() const override { return ok(); }
  bool fixed() const override { return options_.fixed; }
  bool disabled() const override { return options_.disabled; }
  const Provider* provider(std::string_view name) const override;
  std::vector<const Provider*> providers() const override;

  // Installs the keys when the provider is given and both keys are not
  // empty; otherwise the check is off.
  void set(const Provider* p, std::string site, std::string secret);
  InstalledKeys keys() const override;
  const Provider* on() const override;

  bool required() const override { return on() != nullptr; }
  bool scarce() const override;
  Status verify(const Context& ctx, std::string_view token, std::string_view client_ip) override;

  // Reads the keys from settings: the first provider with both keys stored
  // is installed; the names of later providers with keys are returned. A
  // read error leaves the keys as they were.
  Result<std::vector<std::string>> load(const Context& ctx, const KeyStore& store);
  Status save(const Context& ctx, const KeyStore& store, const Provider* p, std::string site,
              std::string secret) override;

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

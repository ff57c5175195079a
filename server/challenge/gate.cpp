/*
 * Switches the bot check on or off and passes tokens to the installed provider. Keys come in
 * through load or save, and both end in set, which swaps one immutable record into keys_; readers
 * take a snapshot of it without a lock. The raw Provider pointers handed out belong to providers_,
 * so they are valid only while the Gate lives.
 */
#include "challenge/gate.h"

#include <fmt/format.h>

#include "settings/store.h"

namespace vc::challenge {
namespace {

std::string site_key_name(const Provider& p) {
  return fmt::format("auth.{}.site_key", p.name());
}
std::string secret_key_name(const Provider& p) {
  return fmt::format("auth.{}.secret_key", p.name());
}

}  // namespace

Gate::Gate(std::vector<std::unique_ptr<Provider>> providers, GateOptions options)
    : providers_(std::move(providers)), options_(options) {}

const Provider* Gate::provider(std::string_view name) const {
  for (const auto& p : providers_)
    if (p->name() == name) return p.get();
  return nullptr;
}

std::vector<const Provider*> Gate::providers() const {
  std::vector<const Provider*> out;
  for (const auto& p : providers_) out.push_back(p.get());
  return out;
}

void Gate::set(const Provider* p, std::string site, std::string secret) {
  if (!p || site.empty() || secret.empty()) {
    keys_.store(nullptr);
    return;
  }
  keys_.store(std::make_shared<const InstalledKeys>(
      InstalledKeys{.provider = p, .site = std::move(site), .secret = std::move(secret)}));
}

InstalledKeys Gate::keys() const {
  auto k = keys_.load();
  return k ? *k : InstalledKeys{};
}

const Provider* Gate::on() const {
  if (options_.disabled) return nullptr;
  auto k = keys_.load();
  return k ? k->provider : nullptr;
}

bool Gate::scarce() const {
  const Provider* p = on();
  return p && p->meter() && p->meter()->scarce();
}

Status Gate::verify(const Context& ctx, std::string_view token, std::string_view client_ip) {
  if (options_.disabled) return ok();
  // This local shared_ptr keeps the record, and so k->secret, alive until verify_with returns,
  // even if set swaps in new keys meanwhile.
  auto k = keys_.load();
  if (!k) return ok();
  return k->provider->verify_with(ctx, k->secret, token, client_ip);
}

Result<std::vector<std::string>> Gate::load(const Context& ctx, const KeyStore& store) {
  struct Found {
    const Provider* p;
    std::string site, secret;
  };
  std::vector<Found> found;
  for (const auto& p : providers_) {
    std::string site = TRY(store.get(ctx, site_key_name(*p), ""));
    std::string secret = TRY(store.get(ctx, secret_key_name(*p), ""));
    if (!site.empty() && !secret.empty()) found.push_back({p.get(), site, secret});
  }
  std::vector<std::string> ignored;
  if (found.empty()) {
    set(nullptr, "", "");
    return ignored;
  }
  // found keeps the order of providers_, so with keys stored for two providers index 0 is
  // installed and the name at index 1 is returned.
  for (size_t i = 1; i < found.size(); ++i) ignored.push_back(found[i].p->name());
  set(found[0].p, found[0].site, found[0].secret);
  return ignored;
}

Status Gate::save(const Context& ctx, const KeyStore& store, const Provider* p, std::string site,
                  std::string secret) {
  std::map<std::string, std::string> values;
  for (const auto& q : providers_) {
    // With p null or an empty site no provider is chosen, so every value is empty and the write
    // deletes all the keys.
    const bool chosen = q.get() == p && !site.empty();
    values[site_key_name(*q)] = chosen ? site : "";
    values[secret_key_name(*q)] = chosen ? secret : "";
  }
  // Store first: if the write fails, TRY returns here and the gate keeps the keys it had.
  TRY(store.set_many(ctx, values));
  const Provider* installed = site.empty() ? nullptr : p;
  set(installed, std::move(site), std::move(secret));
  return ok();
}

// The store is held by reference and must outlive this object.
Result<std::string> SettingsKeys::get(const Context& ctx, std::string_view key,
                                      std::string_view fallback) const {
  return s_.get(ctx, key, fallback);
}
Status SettingsKeys::set(const Context& ctx, std::string_view key, std::string_view value) const {
  return s_.set(ctx, key, value);
}
Status SettingsKeys::set_many(const Context& ctx,
                              const std::map<std::string, std::string>& values) const {
  return s_.set_many(ctx, values);
}

}  // namespace vc::challenge

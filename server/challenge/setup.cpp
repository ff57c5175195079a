/*
 * Builds the gate over both providers at start-up and fills in its keys. sign_in_protection takes
 * one of two paths: keys named in the configuration are set and merely checked for shape by
 * warn_config_keys, or load_keys reads them from the store with retries. Doubtful keys only cause
 * a warning, while a store that stays unreadable is an error.
 */
#include "challenge/setup.h"

#include <fmt/format.h>

namespace vc::challenge {

Result<std::vector<std::string>> load_keys(const Context& ctx, Gate& gate, const KeyStore& store,
                                           Clock& clock, LoadTimes times) {
  const Time deadline = clock.now().add(times.limit);
  while (true) {
    auto got = gate.load(ctx, store);
    // The deadline is tested after a load, so at least one load is made even with a zero limit.
    // With the defaults and loads that fail instantly, they run at 0, 1 and so on to 30 s: 31
    // loads, 30 waits.
    if (got || clock.now() >= deadline) return got;
    // When the wait is cut short the caller gets the last load's error, not one about ctx.
    if (!clock.sleep(ctx, times.every) || ctx.done()) return got;
  }
}

void warn_config_keys(const Gate& gate, const Provider& configured, std::string_view site,
                      std::string_view secret, const log::Logger& log) {
  for (const Provider* other : gate.providers()) {
    if (other == &configured) continue;
    // A 40-character 6L site key under Turnstile shows why recognizes is used: turnstile_valid
    // would accept it, but turnstile_recognizes doesn't and reCAPTCHA's does, so this warning is
    // given.
    if ((other->recognizes(site) || other->recognizes(secret)) && !configured.recognizes(site)) {
      log.warn(
          fmt::format("auth.{} holds what look like {} keys: sign-in will fail until they "
                      "are {} ones, from {}, or move to auth.{}",
                      configured.name(), other->words().product, configured.words().product,
                      configured.words().keys_from, other->name()));
      return;
    }
  }
  if (!configured.valid_key(site) || !configured.valid_key(secret))
    log.warn(
        fmt::format("auth.{}'s keys don't look like {} keys: sign-in will fail if they are "
                    "wrong; copy them from {}",
                    configured.name(), configured.words().product, configured.words().keys_from));
}

Result<std::shared_ptr<Gate>> sign_in_protection(const Context& ctx, const KeyStore& store,
                                                 Meter* meter, const log::Logger& log,
                                                 const config::AuthConfig& auth, Clock& clock,
                                                 LoadTimes times) {
  auto [name, site, secret] = auth.challenge();
  std::vector<std::unique_ptr<Provider>> providers;
  providers.push_back(
      std::make_unique<Provider>(turnstile_spec(auth.turnstile.verify_url), nullptr));
  providers.push_back(std::make_unique<Provider>(recaptcha_spec(auth.recaptcha.verify_url), meter));
  auto gate = std::make_shared<Gate>(
      std::move(providers),
      GateOptions{.fixed = !name.empty(), .disabled = auth.challenge_disabled()});
  if (!name.empty()) {
    const Provider* p = gate->provider(name);
    gate->set(p, site, secret);
    if (p) warn_config_keys(*gate, *p, site, secret, log);
    return gate;
  }
  auto ignored = load_keys(ctx, *gate, store, clock, times);
  if (!ignored) {
    Error err = ignored.error();
    // The text is copied out first because with_message replaces it in the wrapped error.
    const std::string cause = err.message();
    return fail(std::move(err).with_message(fmt::format(
        "read sign-in protection's keys from Settings: {} (the server doesn't start rather than "
        "run with sign-in protection off; if the database is busy, try again)",
        cause)));
  }
  const Provider* active = gate->keys().provider;
  for (const auto& other : *ignored)
    log.warn(
        "keys for two sign-in checks are saved; using one and ignoring the other until a "
        "check is saved in Settings",
        {{"using", active ? active->name() : std::string()}, {"ignored", other}});
  return gate;
}

}  // namespace vc::challenge

// Start-up of sign-in protection: the gate over both providers, its keys
// from the configuration (then fixed) or else from Settings, retried for a
// while, since a server meant to have a check must not come up without it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "challenge/gate.h"
#include "challenge/meter.h"
#include "config/config.h"

namespace vc::challenge {

struct LoadTimes {
  Duration every = std::chrono::seconds(1);
  Duration limit = std::chrono::seconds(30);
};

// The gate; an error when the keys could not be read from Settings, which
// ends the start-up.
Result<std::shared_ptr<Gate>> sign_in_protection(const Context& ctx, const KeyStore& store,
                                                 Meter* meter, const log::Logger& log,
                                                 const config::AuthConfig& auth,
                                                 Clock& clock = system_clock(),
                                                 LoadTimes times = {});

// Gate::load tried at once and then every `every` until it works or `limit`
// has passed (then its last error), or ctx ends.
Result<std::vector<std::string>> load_keys(const Context& ctx, Gate& gate, const KeyStore& store,
                                           Clock& clock, LoadTimes times = {});

// Warns (once at most) about configured keys that look like the other
// provider's or like no provider's.
void warn_config_keys(const Gate& gate, const Provider& configured, std::string_view site,
                      std::string_view secret, const log::Logger& log);

}  // namespace vc::challenge

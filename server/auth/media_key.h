// The media key at start-up: the one kept in the settings store (sealed at
// rest like every "_key" setting), so signed tokens outlive a restart.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::settings {
class Store;
}

namespace vc::auth {

class Service;

inline constexpr std::string_view kMediaKeySetting = "auth.media_token_key";

// Hands the stored key to the service. A key that is missing, unreadable
// or refused is replaced by a new one, stored and then used (every earlier
// token stops working); a failure to store it is "store media token key:
// …", which ends start-up. The key never reaches a log or an error.
Status load_media_key(const Context& ctx, Service& service, const settings::Store& store);

}  // namespace vc::auth

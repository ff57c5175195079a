// Switches the settings document stores and then hands to the service
// that follows them: seek thumbnails and restore keys.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace vc::auth {
class Service;
}
namespace vc::settings {
class Store;
}
namespace vc::trickplay {
class Thumbnails;
}

namespace vc::api {

// Stores trickplay.enabled ("1" or "0") and then switches the generator
// (the Off form has none to switch); when the store fails the generator
// keeps its state.
Status save_trickplay_enabled(const Context& ctx, bool on, const settings::Store& store,
                              trickplay::Thumbnails& thumbnails);

// The restore-key switch: stores "1" or "0" on every call, and turns the
// feature on or off (with one log line) only when that changes it.
Status save_restore_keys(const Context& ctx, bool on, const settings::Store& settings,
                         auth::Service& service, const log::Logger& log);

}  // namespace vc::api

// The API's service set, made straight from the services serve built: the
// services themselves and the links (small adapters) through which the
// frame and the areas see them. The API makes every record from it
// (api/assembly.h); a new service the API uses is made in serve, kept in
// Services and put into the set here; nothing between relays it.
#pragma once

#include "api/assembly.h"
#include "cmd/server/services.h"

namespace vc::cmd {

// The set from the services that exist, with the configuration as
// configured (not as stored at run time).
api::ServiceSet service_set(const Services& s);

}  // namespace vc::cmd

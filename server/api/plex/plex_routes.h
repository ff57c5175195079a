// The admin routes that sign the server in to a Plex account, connect the
// one Plex Media Server it owns, and map its people and libraries to local
// ones. Every route is admin-only and answers a Plex sync error as a
// problem whose detail is the reason code.
#pragma once

#include <memory>

#include "api/frame/deps.h"
#include "api/frame/operation.h"

namespace vc::plexsync {
class Sync;
}

namespace vc::api {

struct PlexDeps {
  // A server without Plex sync gives PlexOff (api/plex/plex_off.h).
  plexsync::Sync& plex;
  std::shared_ptr<SignIn> sign_in;  // never null
};

void register_plex(Api& api, const PlexDeps& d);
// The import run routes; register_plex calls it.
void register_plex_runs(Api& api, const PlexDeps& d);
// Each person's imported Plex history: list, delete one, clear;
// register_plex calls it.
void register_plex_history(Api& api, const PlexDeps& d);
// The routes of sending watched marks back to Plex, the admin's and each
// person's own; register_plex calls it.
void register_plex_sending(Api& api, const PlexDeps& d);

// A Plex sync error as its problem (404, 422, 409, else 502; the detail is
// the reason code, and no Retry-After); any other error unchanged.
Error plex_error(const Error& err);

}  // namespace vc::api

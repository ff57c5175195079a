// The restore-key routes: the phone app, signed in as a device, enrols the
// restore key it keeps in the phone's backups; on a new phone restored from
// them it signs in again with it; a person (or an admin) removes a device's
// key. A thin layer over the sign-in service's restore-key part
// (auth/restore_keys.h); the relying party label is the server's id.
#pragma once

#include <memory>

#include "api/frame/deps.h"
#include "api/frame/operation.h"
#include "base/log.h"

namespace vc::auth {
class Service;
class RestoreKeys;
}  // namespace vc::auth
namespace vc::events {
class Bus;
}
namespace vc::settings {
class Store;
}

namespace vc::api {

struct RestoreKeysDeps {
  std::shared_ptr<auth::Service> service;
  auth::RestoreKeys* keys = nullptr;          // never null once built
  std::shared_ptr<SignIn> sign_in;            // without sign-in: 503 "auth not configured"
  const settings::Store* settings = nullptr;  // never null once built (the set's)
  events::Bus* bus = nullptr;                 // absent: changes are not announced
  log::Logger log = log::default_logger();
};

void register_restore_keys(Api& api, const RestoreKeysDeps& d);

// A refusal of the restore-key part as the problem to answer with. The
// three refusals of a reply say only "that restore key didn't work here"
// (or that it didn't check out) and log the whole cause at debug.
Error restore_key_error(Error err, const log::Logger& log);

}  // namespace vc::api

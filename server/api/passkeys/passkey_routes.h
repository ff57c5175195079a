// The passkey routes: signing in with a passkey, listing, adding, renaming
// and removing one's own, confirming it's you with one, and an admin's
// removal of all of someone's; and the TV pairing routes. Each is a thin
// layer over the sign-in service's passkey part (auth/passkeys.h) and its
// pairing desk (auth/pairings.h).
#pragma once

#include <memory>
#include <string>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/operation.h"
#include "base/log.h"
#include "db/statements.h"

namespace vc::db {
class PasskeyQueries;
class UserQueries;
}  // namespace vc::db
namespace vc::auth {
class Service;
class Passkeys;
class PairingDesk;
}  // namespace vc::auth
namespace vc::events {
class Bus;
}
namespace vc::netguard {
class Guard;
}

namespace vc::api {

// Without sign-in (the link's available() refuses) every passkey and
// pairing route answers 503 "auth not configured".
struct PasskeysDeps {
  std::shared_ptr<auth::Service> service;
  auth::Passkeys* passkeys = nullptr;  // never null once built
  db::Statements<db::PasskeyQueries, db::UserQueries> queries;
  // Whether sign-in is there, and the re-confirmation of the admin's
  // removal.
  std::shared_ptr<SignIn> sign_in;
  Always<const netguard::Guard> net;
  log::Logger log = log::default_logger();
};

struct PairingDeps {
  std::shared_ptr<auth::Service> service;
  auth::PairingDesk* desk = nullptr;  // never null once built
  std::shared_ptr<SignIn> sign_in;    // whether sign-in is there
  events::Bus* bus = nullptr;         // absent: a claim that signs a browser out is not announced
  log::Logger log = log::default_logger();
};

// Adds the check that answers 503 "auth not configured" without sign-in.
Operation passkey_op(Operation op, const PasskeysDeps& d);
// A refusal of the passkey part as the problem to answer with; the two
// 401s say only "that passkey didn't work here" and log the cause at
// debug.
Error passkey_error(const Context& ctx, Error err, const log::Logger& log);

// Whether the cross-origin protection would refuse the request as another
// site's browser request (a page an app opened from a file is not one).
bool from_other_sites_page(const http::Request& req);

}  // namespace vc::api

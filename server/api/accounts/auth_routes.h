// The sign-in routes: first-run set-up, password sign-in and confirmation,
// sign-out, the signed-in devices list, ending a session, media tokens and
// the own password change; then the admin's account management.
#pragma once

#include <memory>

#include "ai/gateway.h"
#include "api/accounts/limits_effects.h"
#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "base/log.h"
#include "db/statements.h"

namespace vc::db {
class LibraryQueries;
class PasskeyQueries;
class UserQueries;
}  // namespace vc::db
namespace vc::auth {
class Service;
class Passkeys;
}  // namespace vc::auth
namespace vc::netguard {
class Guard;
}
namespace vc::events {
class Bus;
}

namespace vc::api {

class Api;

struct AuthDeps {
  std::shared_ptr<auth::Service> service;  // never null
  events::Bus* bus = nullptr;              // absent: sign-in changes are not announced
  log::Logger log = log::default_logger();
  // The account routes:
  db::Statements<db::UserQueries, db::PasskeyQueries, db::LibraryQueries> queries;
  std::shared_ptr<SignIn> sign_in;  // the re-confirmation of sensitive admin work
  LimitsDeps limits;                // createUser's limits, the account list's summaries
  Always<RunningPlays> plays;       // RunningPlaysOff: a deleted person's plays are not ended
  Always<AiKeys> ai_keys;           // AiKeysOff: no AI key is forgotten
  // A server without integrations links nobody (503 "integrations are off").
  Always<SeerrLinks> seerr;
  // The sign-in status:
  auth::Passkeys* passkeys = nullptr;  // never null once built
  Always<const netguard::Guard> net;
  Always<Challenge> challenge;  // ChallengeOff: no bot check
  // The AI gateway; over ai::Off the person carries no AI status.
  Always<ai::Gateway> gateway;
};

// Operations 11-15 of register_auth: the admin's account management.
void register_users(Api& api, const AuthDeps& d);
// The sign-in status and the signed-in person.
void register_auth_status(Api& api, const AuthDeps& d);

}  // namespace vc::api

// The restore-key part of the sign-in service: the phone app, signed in as
// a device, enrols the restore key it keeps in the phone's backups; the app
// on a new phone restored from them signs in again with it and gets a new
// device sign-in, without the password and without the bot check. The
// server keeps only the public half of the key.
//
// A key is tied to the sign-in that enrolled it and to every sign-in it
// made, and lives exactly as long as all of them (the database's trigger
// deletes it when any tie goes): any of those phones may still hold it.
//
// The relying party id of every ceremony is the server's id, a label rather
// than a host name; the routes read it and pass it in. The ceremonies, the
// start limit and the address's failure count are the passkey part's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "auth/ceremonies.h"
#include "auth/limiter.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "db/restore_key_queries.h"
#include "db/statements.h"

namespace vc::settings {
class Store;
}

namespace vc::auth {

class Passkeys;

inline const Sentinel kRestoreKeysOff{
    ErrorKind::NotFound, "signing in again on a new phone is turned off on this server"};
inline const Sentinel kRestoreKeyDeviceOnly{
    ErrorKind::PermissionDenied, "restore keys are enrolled by the app, signed in as a device"};
inline const Sentinel kRestoreKeyTaken{ErrorKind::Conflict,
                                       "this restore key is enrolled for another account here"};
inline const Sentinel kRestoreKeyInvalid{ErrorKind::Invalid,
                                         "the restore key's reply didn't check out"};
// No live key with that credential. Its text begins with
// kInvalidCredentials', and callers count it as that.
inline const Sentinel kNoRestoreKeyHere{
    ErrorKind::Unauthenticated,
    "invalid name or password: no restore key with that credential here"};

// Begun ceremony: the id the app sends back and the request options.
struct RestoreOptions {
  std::string ceremony;
  std::string options;  // JSON
};

struct RestoreEnrolment {
  User user;               // the signed-in person, with the sign-in's id and kind
  std::string public_key;  // DER SubjectPublicKeyInfo
  int64_t algorithm = 0;   // COSE number
  std::string reply;       // the key's reply to the options, JSON
};

struct RestoreSignIn {
  std::string reply;  // JSON
  Client client;      // the new phone
};

struct RestoreKeysOptions {
  // Runs after a sign-in's reply verified and before the grant lock is
  // taken; tests sign in with the same reply there to race the two.
  std::function<void()> before_grant;
};

class RestoreKeys {
 public:
  using Statements = db::Statements<db::RestoreKeyQueries>;
  RestoreKeys(Service& service, Passkeys& passkeys, Statements q, Clock& clock,
              RestoreKeysOptions options = {});
  RestoreKeys(const RestoreKeys&) = delete;
  RestoreKeys& operator=(const RestoreKeys&) = delete;

  bool on() const { return service_.restore_keys_on(); }

  // Options for enrolling: kRestoreKeysOff, then kRestoreKeyDeviceOnly for
  // anything but a device sign-in, then as start.
  Result<RestoreOptions> start_enrol(const Context& ctx, std::string_view label, const User& user);
  // Keeps the key for the person, tied to the sign-in session_hash names:
  // the same key again changes nothing, another key from this sign-in
  // replaces the one it had. A refusal leaves everything as it was.
  Status enrol(const Context& ctx, std::string_view session_hash, std::string_view label,
               std::string_view ceremony, const RestoreEnrolment& in);
  // Options for signing in, the same for every caller.
  Result<RestoreOptions> start_sign_in(const Context& ctx, std::string_view label);
  // A new device sign-in for the key's owner. Refusals count against the
  // client's address, and from the key's look-up on against the key too;
  // a failing database, a stored key that cannot be read or the random
  // source count nothing.
  Result<SignInResult> finish_sign_in(const Context& ctx, std::string_view label,
                                      std::string_view ceremony, const RestoreSignIn& in);
  // Deletes the key tied to that sign-in (and its ties to other sign-ins);
  // whether there was one. The sign-in stays.
  Result<bool> remove(const Context& ctx, std::string_view sign_in_id);

  // Start: the switch, the label, the start limit, the challenge, the options.
  Result<RestoreOptions> start(const Context& ctx, CeremonyKind kind, const User* user,
                               std::string_view label);

 private:
  Service& service_;
  Passkeys& passkeys_;
  Statements q_;
  Clock& clock_;
  RestoreKeysOptions options_;
  // Failed sign-ins per key: 5 free, then 30 s doubling to 15 min.
  Limiter key_limit_;
};

// The switch as stored under "auth.restore_keys" (on when there is no
// row): exactly "0" is off; a failed read is off too, with a warning, until
// Settings saves the switch again.
bool restore_keys_off_at_start(const Context& ctx, const settings::Store& settings,
                               const log::Logger& log);

// The request options given to the app.
std::string restore_options(std::string_view challenge, std::string_view label);

}  // namespace vc::auth

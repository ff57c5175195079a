// The passkey part of the sign-in service: the switch, the pending
// ceremonies, the limit on starts, the cache of which sites have passkeys,
// each person's user handle, and the operations of the passkey routes.
// Every WebAuthn step is the relying party's (server/passkey); the rows are
// db::PasskeyQueries'.
//
// Lock order: the service's grant lock, then mu_ (and the ceremony store's
// own lock); nothing takes the grant lock under mu_, and mu_ is never held
// while the database is asked.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "auth/ceremonies.h"
#include "auth/limiter.h"
#include "auth/neighbours.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"
#include "db/passkey_queries.h"
#include "db/statements.h"
#include "db/user_queries.h"
#include "passkey/relying_party.h"
#include "passkey/site.h"

namespace vc::auth {

inline constexpr int64_t kMaxPasskeys = 10;
inline constexpr size_t kPasskeyNameMax = 64;

inline const Sentinel kPasskeysOff{ErrorKind::NotFound, "passkeys are turned off on this server"};
inline const Sentinel kBrowserOnly{ErrorKind::PermissionDenied,
                                   "passkeys are added and removed in a browser"};
inline const Sentinel kConfirmFirst{ErrorKind::PermissionDenied, "confirm it's you first"};
inline const Sentinel kPasskeyLimit{ErrorKind::Conflict,
                                    "an account can hold 10 passkeys; remove one to add another"};
inline const Sentinel kPasskeyTaken{ErrorKind::Conflict,
                                    "this passkey is already on an account here"};
inline const Sentinel kPasskeyNotFound{ErrorKind::NotFound, "passkey not found"};
// A failing credential that is not stored, or belongs to another site. Its
// text begins with kInvalidCredentials'.
inline const Sentinel kNoPasskeyHere{
    ErrorKind::Unauthenticated,
    "invalid name or password: no passkey with that credential at this site"};

// A begun ceremony: the token the client sends back and the options its
// browser takes.
struct PasskeyOptions {
  std::string token;
  std::string options;
};

struct PasskeySignIn {
  Grant grant;
  User user;
  std::string passkey_name;
  bool counter_back = false;  // the authenticator's counter did not move forward
};

struct PasskeyConfirmed {
  std::string passkey_name;
  bool counter_back = false;
};

// The passkey part; the service holds it as its PasskeyState, and the
// restore keys reuse its ceremony store, start limit and failure count.
class Passkeys final : public PasskeyState {
 public:
  using Statements = db::Statements<db::PasskeyQueries, db::UserQueries>;
  Passkeys(Service& service, Statements q, Clock& clock, bool off);

  bool on() const { return !off_; }

  // The site of the request's Origin: kPasskeysOff while off, kNeedHttps
  // when it does not qualify or is a localhost site and the client is not
  // a loopback one reached directly.
  Result<passkey::Site> site(const Context& ctx, std::string_view origin) const;
  // Asked before every passkey and restore-key start: the address's sign-in
  // lock, then the start limit (60 per address, 300 per shared key in ten
  // minutes); an allowed start is counted.
  Status start_allowed(const Context& ctx);
  // One failure on the request's address, as a failed password sign-in.
  void failed(const Context& ctx);
  CeremonyStore& ceremonies() { return ceremonies_; }

  // Whether any passkey is stored for the host's name (false while off,
  // for an address or an empty host); cached until passkeys change.
  bool site_has_passkeys(const Context& ctx, std::string_view host);
  // How many of the person's passkeys work at the host; 0 while off.
  Result<int64_t> passkeys_here(const Context& ctx, int64_t user_id, std::string_view host);

  Result<PasskeyOptions> start_sign_in(const Context& ctx, std::string_view origin);
  // kInvalidCredentials or kNoPasskeyHere for a reply that fails (counted
  // for the address), a database failure as it is (not counted).
  Result<PasskeySignIn> finish_sign_in(const Context& ctx, std::string_view origin,
                                       std::string_view token, std::string_view response,
                                       const Client& client);
  Result<PasskeyOptions> start_add(const Context& ctx, std::string_view origin, const User& user);
  Result<db::Passkey> finish_add(const Context& ctx, std::string_view origin,
                                 std::string_view token, std::string_view name, const User& user,
                                 std::string_view response);
  Result<PasskeyOptions> start_confirm(const Context& ctx, std::string_view origin,
                                       const User& user);
  // kNotVerified (uncounted) when the authenticator did not verify the
  // person; on success the sign-in is confirmed for ten minutes.
  Result<PasskeyConfirmed> finish_confirm(const Context& ctx, std::string_view origin,
                                          std::string_view token, const User& user,
                                          std::string_view response);
  Result<db::Passkey> rename(const Context& ctx, std::string_view public_id, std::string_view name,
                             const User& user);
  Result<db::Passkey> remove(const Context& ctx, std::string_view public_id, const User& user);
  // The admin's removal of all of a person's passkeys: how many went.
  Result<int64_t> remove_all(const Context& ctx, int64_t user_id);

  // PasskeyState, called with the grant lock held.
  void forget_user(int64_t user_id) override;
  void clear_site_cache() override;

 private:
  Result<passkey::Account> account(const Context& ctx, int64_t user_id, const passkey::Site& site,
                                   bool same_origin_only);
  // Records a use: the larger of the stored and the new counter, so a
  // clone's lower counter cannot hide the next clone signal.
  Status use(const Context& ctx, const db::Passkey& row, const passkey::Used& used);
  bool unknown_at(const Context& ctx, const passkey::Site& site, std::string_view response);

  Service& service_;
  Statements q_;
  Clock& clock_;
  const bool off_;
  CeremonyStore ceremonies_;
  ClientLimit starts_;
  std::mutex mu_;
  std::unordered_map<std::string, bool> sites_;  // guarded by mu_
  uint64_t sites_gen_ = 0;                       // guarded by mu_
};

// A new passkey's name: trimmed, cut to n code points and trimmed again.
std::string clip_runes(std::string_view text, size_t n);

}  // namespace vc::auth

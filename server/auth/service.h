// The sign-in service: the household's accounts and their password hashes,
// first-run set-up of the owner, and sign-ins kept as server-side sessions.
// A session's token is handed to the client once (in the cookie for a
// browser, in the reply for an app) and stored only as its SHA-256 hex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/challenge.h"
#include "auth/limiter.h"
#include "auth/neighbours.h"
#include "auth/password.h"
#include "auth/password_admission.h"
#include "auth/signed_tokens.h"
#include "auth/throttle_keys.h"
#include "base/context.h"
#include "base/error.h"
#include "base/kept.h"
#include "base/log.h"
#include "base/time.h"
#include "base/worker.h"
#include "db/passkey_queries.h"
#include "db/restore_key_queries.h"
#include "db/statements.h"
#include "db/user_queries.h"
#include "http/http.h"

namespace vc::auth {

// What a client says about itself when a session is made. Kind "device"
// (exactly) makes a device session; anything else a browser session.
struct Client {
  std::string kind;
  std::string device_key;
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string model;
  std::string user_agent;
};

// A new session: the raw token (never stored), its public id, its kind
// ("browser" or "device") and when it lapses unless used.
struct Grant {
  std::string token;
  std::string session_id;
  std::string kind;
  Time expires_at;
};

// The person an operation of the service returns.
struct User {
  int64_t id = 0;
  std::string name;
  bool is_admin = false;
  std::string sign_in_id;  // the session's public id, where a session was read
  std::string kind;        // the session's kind, where a session was read
};

// The person an offline token admits and the download record it was made
// for.
struct OfflineSignIn {
  std::string record;
  User user;
};

struct MediaToken;

// A successful sign-in or set-up: the person and the new session.
struct SetupResult {
  User user;
  Grant grant;
};
using SignInResult = SetupResult;

inline const Sentinel kSetupDone{ErrorKind::Conflict, "setup already completed"};
// An unknown name, a wrong password, or an account deleted or given a new
// password while the sign-in ran: one text for all, after the same work.
inline const Sentinel kInvalidCredentials{ErrorKind::Unauthenticated, "invalid name or password"};
// An empty, unknown or lapsed session token.
inline const Sentinel kNotSignedIn{ErrorKind::Unauthenticated, "not signed in"};
// No session, live or lapsed, has that public id.
inline const Sentinel kSessionNotFound{ErrorKind::NotFound, "session not found"};

// One entry of the signed-in devices list.
struct Session {
  std::string id;  // the public id
  int64_t user_id = 0;
  std::string user_name;
  std::string kind;  // "browser" or "device"
  std::string name;
  std::string product;
  std::string platform;
  std::string version;
  std::string model;
  std::string device_id;
  std::string user_agent;
  std::string last_ip;
  Time created_at;
  Time last_seen_at;  // moves at most once an hour unless the address changes
  Time expires_at;
  bool current = false;      // the session the asking request came with
  bool restore_key = false;  // the device holds a restore key for it
};

// A live re-confirmation of one sign-in: until when, and whether a passkey
// (not the password) made it.
struct ConfirmationInfo {
  Time until;
  bool by_passkey = false;
};

// A session token that names a live session, and whether this use renewed it.
struct Authenticated {
  User user;
  bool renewed = false;
};

inline constexpr std::string_view kSessionCookie = "vellumcast_session";

class Passkeys;     // auth/passkeys.h
class PairingDesk;  // auth/pairings.h

// The passkey part the service is made with: off refuses every ceremony
// (the site answers kPasskeysOff) but keeps the part.
struct PasskeyPart {
  bool off = false;
};

struct ServiceOptions {
  Duration session_ttl = std::chrono::hours(720);  // 30 days when not above zero
  bool secure_cookies = false;
  HashParams hash_params = kNewHashParams;  // tests use cheaper ones
  // Runs after a password check passed and before the grant lock is taken
  // (sign-in, confirmation); tests change the password there to race them.
  std::function<void()> after_password_check;
  // A device session's lifetime; not above zero: 365 days.
  Duration device_ttl = Duration::zero();
  // The bot check asked before password sign-in and set-up; none: no check.
  std::shared_ptr<Challenge> challenge;
  // The restore-key switch as it starts (auth/restore_keys.h).
  bool restore_keys_off = false;
  // The passkey part, made with the service over its queries and clock and
  // owned by it (passkeys()); absent: the service has none.
  std::optional<PasskeyPart> passkeys;
  // The pairing desk, made with the service and owned by it (pairings());
  // without it, codes are refused. A test may give a stand-in instead.
  bool pairings = false;
  std::unique_ptr<Pairings> pairings_stand_in;
};

class Service {
 public:
  // Its own statements and those of the passkeys made with it.
  using Statements = db::Statements<db::PasskeyQueries, db::RestoreKeyQueries, db::UserQueries>;
  Service(Statements q, Clock& clock, ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The parts made with the service (ServiceOptions); null when it was
  // made without them.
  Passkeys* passkeys() const { return passkey_part_; }
  PairingDesk* pairings() const { return pairing_desk_; }
  // The restore-key switch (auth/restore_keys.h): on unless turned off.
  // Off refuses enrolment and sign-in; the stored keys stay.
  bool restore_keys_on() const { return !restore_off_.load(); }
  void set_restore_keys_off(bool off) { restore_off_.store(off); }

  // A new account: the name trimmed (1-64 code points), a password-check
  // slot, the hash (at least 8 code points), the insert. Input the person
  // must change is an Invalid error whose text is the sentence to show; a
  // taken name reads `a user named "Ann" already exists`.
  Result<User> create_user(const Context& ctx, std::string_view name, std::string_view password,
                           bool is_admin);
  Result<int64_t> count_users(const Context& ctx);
  // Whether there is no account yet.
  Result<bool> setup_required(const Context& ctx);
  // The first admin and a session for it; kSetupDone once any account exists.
  // Two set-ups at once: one succeeds, the other gets kSetupDone.
  // The bot check comes first, before the account count is read.
  Result<SetupResult> setup(const Context& ctx, std::string_view name, std::string_view password,
                            std::string_view challenge_token, const Client& client);
  // Password sign-in, in this order: the throttle check, the bot check, a password-check
  // slot keyed by name and client, the throttle check again, the password
  // check with its counting (an unknown name still costs one hash), then,
  // under the grant lock, the account read again: a password replaced or
  // an account deleted meanwhile gives kInvalidCredentials and no session.
  // Refusals: a throttled error, kInvalidCredentials, or a read error as
  // it is (a failing database is no wrong password and counts nothing).
  Result<SignInResult> login(const Context& ctx, std::string_view name, std::string_view password,
                             std::string_view challenge_token, const Client& client);
  // Ends the session the token names, under the grant lock; kNotSignedIn
  // when it names none. Its confirmation goes with it.
  Status logout(const Context& ctx, std::string_view token);
  // A throttled error (what: failed sign-ins) while the name, the client or
  // the pair is locked out. The name's own limit holds only away from home.
  Status throttled(const Context& ctx, std::string_view name);
  // The bot check, when one is required: refused while the client's (or,
  // while free checks run short, the server's) failed checks lock it out;
  // a refused token counts against the client. Provider outages count
  // nothing and come back as they are.
  Status pass_challenge(const Context& ctx, std::string_view token);

  // The password of the named account, checked and counted as a sign-in
  // attempt is (slot, throttle check, failure counting), without a bot
  // check or a session: kInvalidCredentials or a throttled error.
  Result<User> check_password(const Context& ctx, std::string_view name, std::string_view password);
  // The person's own change: every other session of the account ends, the
  // one keep_token names (if any) stays, passkeys stay.
  Status change_password(const Context& ctx, int64_t user_id, std::string_view password,
                         std::string_view keep_token);
  // An admin's reset: every session of the account ends; with
  // remove_passkeys its passkeys go too. Gives how many passkeys went.
  Result<int64_t> reset_password(const Context& ctx, int64_t user_id, std::string_view password,
                                 bool remove_passkeys);
  // Ends the session with that public id (none is no error), with its
  // confirmation.
  Status revoke(const Context& ctx, std::string_view public_id);
  // The account owning the session, lapsed or not; kSessionNotFound.
  Result<int64_t> session_owner(const Context& ctx, std::string_view public_id);
  // The live sessions of one account (0: of everyone), most recently seen
  // first; `current` marks the one caller_token names.
  Result<std::vector<Session>> sessions(const Context& ctx, int64_t user_id,
                                        std::string_view caller_token);
  // Removes the account (the database takes its sessions and the rest) and
  // everything the service holds for it in memory.
  Status delete_user(const Context& ctx, int64_t user_id);
  // The person of the live session with that public id (kind left empty);
  // kNotSignedIn when there is none.
  Result<User> validate_sign_in(const Context& ctx, std::string_view public_id);
  // Drops expired pairings, ends the sign-ins their approvers asked to end
  // (those that fail stay for the next pass) and deletes lapsed sessions.
  Status reap(const Context& ctx);
  // Runs reap every `every` until root ends; a failure is logged at warn.
  Worker start_reaper(const Context& root, log::Logger log, Duration every = std::chrono::hours(1));

  // Re-checks the signed-in person's password and, when it holds and the
  // sign-in still stands, confirms that sign-in for ten minutes. Counted
  // like a sign-in attempt. kInvalidCredentials (also when the password or
  // the account changed meanwhile), kNotSignedIn, a throttled error.
  Status confirm_password(const Context& ctx, std::string_view password, const User& user);
  // The live confirmation of user's sign-in, if any. Takes the grant lock.
  std::optional<ConfirmationInfo> confirmation(const User& user);
  bool confirmed(const User& user) { return confirmation(user).has_value(); }

  // A session for the account on the shared query object.
  Result<Grant> create_session(const Context& ctx, int64_t user_id, const Client& client);
  // The same on q, which may be a transaction's.
  Result<Grant> create_session_on(const db::UserQueries& q, const Context& ctx, int64_t user_id,
                                  const Client& client);

  // The person of the live session the token names (its SHA-256 is the
  // row's key); kNotSignedIn for an empty, unknown or lapsed token, any
  // other read error as it is. Every call reads the row, so an ended
  // session fails on the very next request.
  Result<User> validate_session(const Context& ctx, std::string_view token);
  // validate_session, renewing the session when it was last seen over an
  // hour ago, or over a minute ago from another known address: one write
  // of last_seen_at, expires_at (a full lifetime from now) and the address.
  // A failed renewal is ignored and reported as not renewed.
  Result<Authenticated> authenticate(const Context& ctx, std::string_view token);

  // Signed tokens (signed_tokens.h). A new service signs with a fresh
  // random key; start-up replaces it with the stored one before requests
  // are served, and it is only read afterwards, so issuing and verifying
  // take no lock.
  //
  // The media key as lower-case hex; kBadMediaKey, and the key unchanged,
  // for anything that is not at least 16 bytes of it.
  Status set_media_key(std::string_view hex);
  // A token for the live session the session token names (kNotSignedIn
  // otherwise), which counts as a use of that session: it may be renewed.
  Result<SignedToken> issue_media_token(const Context& ctx, std::string_view session_token);
  Result<MediaToken> media_token_for(const Context& ctx, std::string_view session_token);
  Result<SignedToken> issue_cast_token(const Context& ctx, std::string_view session_token);
  // A fresh 12-hour cast token over the same session from a valid one;
  // kBadCastToken for a bad or expired token or an ended session.
  Result<SignedToken> renew_cast_token(const Context& ctx, std::string_view cast_token);
  // An offline token for one download record of 1-64 bytes (else
  // kBadOfflineRecord, before anything else is checked).
  Result<SignedToken> issue_offline_token(const Context& ctx, std::string_view session_token,
                                          std::string_view record);
  // The person of a valid token's session, read now: the kind's error for a
  // malformed, wrongly signed, wrong-kind or expired token and for an ended
  // session; any other read error as it is. Never writes.
  Result<User> authenticate_media(const Context& ctx, std::string_view token);
  Result<User> authenticate_cast(const Context& ctx, std::string_view token);
  Result<OfflineSignIn> authenticate_offline(const Context& ctx, std::string_view token);

  // The Set-Cookie value carrying a session token, and the one that clears
  // it. Secure when configured so or when the request came over HTTPS
  // (directly or through a trusted proxy).
  std::string session_cookie(const Context& ctx, std::string_view token) const;
  std::string clearing_cookie(const Context& ctx) const;
  void set_cookie(http::Headers& headers, const Context& ctx, std::string_view token) const;
  void clear_cookie(http::Headers& headers, const Context& ctx) const;

  // The bound on concurrent password checks that every check of the
  // service takes a slot of.
  PasswordAdmission& passwords() { return passwords_; }

  Duration session_ttl() const { return ttl_; }
  Duration device_ttl() const;

  // For the passkey and pairing parts (auth/passkeys.h, auth/pairings.h),
  // which take their own locks after the grant lock and never call the
  // database under them.
  //
  // The grant lock; the *_locked calls below need it held.
  std::unique_lock<std::mutex> hold_grants() { return std::unique_lock(grant_mu_); }
  // Whether the sign-in holds a live confirmation of user's (expired ones
  // pruned first).
  bool confirmed_locked(const User& user);
  // A ten-minute confirmation of the sign-in, made with a passkey.
  void record_passkey_confirmation_locked(const User& user);
  // Every confirmation of the account, by password or passkey.
  void forget_confirmations_locked(int64_t user_id);
  // Ends the sign-in with that public id (none is no error) and its
  // confirmation.
  Status end_sign_in_locked(const Context& ctx, std::string_view public_id);
  // The per-address lock of failed sign-ins for the request's client, and
  // one more failure on it.
  Duration sign_in_lock(const Context& ctx);
  void count_failed_sign_in(const Context& ctx);
  // The sign-in limiter of failed password sign-ins, under other keys
  // (wrong pairing codes count under "pair:" and the person's name).
  Duration guess_wait(std::string_view key);
  void guess_failed(std::string_view key);
  void guess_succeeded(std::string_view key);
  Clock& clock() { return clock_; }

 private:
  Duration ttl_for(std::string_view kind) const;
  Result<db::GetSessionRow> live_session(const Context& ctx, std::string_view token);
  // The account whose stored hash accepts the password, with the failure
  // counting of a password check under keys.
  Result<db::User> verify_account(const Context& ctx, const ThrottleKeys& keys,
                                  std::string_view name, std::string_view password);
  Result<int64_t> replace_password(const Context& ctx, int64_t user_id, std::string_view password,
                                   std::string_view keep_token, bool remove_passkeys);
  // The rest need grant_mu_.
  void record_confirmation(bool by_passkey, const User& user);
  void prune_confirmations();
  void forget_confirmations(int64_t user_id);
  std::string cookie_text(const Context& ctx, std::string_view value,
                          std::optional<int64_t> max_age) const;
  Result<SignedToken> issue_for_session(const Context& ctx, std::string_view session_token,
                                        std::string_view prefix, Duration life,
                                        std::string_view record);
  SignedToken issue_signed(std::string_view prefix, Duration life, std::string_view data) const;
  std::string sign_as(std::string_view prefix, std::string_view payload) const;
  // The payload of a token of this kind whose tag holds and whose expiry
  // is ahead, with 0 to max_record bytes after the session digest.
  std::optional<std::string> verify_signed(std::string_view prefix, std::string_view token,
                                           size_t min_record, size_t max_record) const;
  // The person of the live session a verified payload names; missing when
  // there is none.
  Result<User> signed_session_user(const Context& ctx, std::string_view payload,
                                   const Sentinel& missing);

  Statements q_;
  Clock& clock_;
  Duration ttl_;
  bool secure_;
  HashParams hash_params_;
  std::function<void()> after_password_check_;
  const Duration device_ttl_;
  const std::shared_ptr<Challenge> challenge_;
  PasswordAdmission passwords_;
  ChallengeAdmission challenges_;
  std::mutex setup_mu_;  // serialises first-run set-up
  // The number of accounts, asked by every app looking the server up; only
  // create_user and delete_user change it.
  KeptValue<int64_t> users_;
  // Serialises granting and ending sign-ins, password changes and
  // confirmations. Taken after a password-check slot, never while hashing,
  // and before the pairings' and the passkey state's own locks.
  std::mutex grant_mu_;
  struct ConfirmationEntry {
    int64_t user_id = 0;
    Time expires;
    bool passkey = false;
  };
  std::unordered_map<std::string, ConfirmationEntry>
      confirmed_;  // guarded by grant_mu_, by sign-in id
  // Sign-ins an expired pairing's approver asked to end that could not be
  // ended yet; the next reap tries again.
  std::vector<std::string> approvers_to_end_;  // guarded by grant_mu_
  std::unique_ptr<Pairings> pairings_ = std::make_unique<NoPairings>();
  std::unique_ptr<PasskeyState> passkeys_ = std::make_unique<NoPasskeyState>();
  Passkeys* passkey_part_ = nullptr;     // passkeys_, when it is the passkey part
  PairingDesk* pairing_desk_ = nullptr;  // pairings_, when it is the desk
  // Failed sign-ins per name and client, per client (own and shared), and
  // per name in a one-hour window.
  Limiter limit_;
  ClientLimit addr_limit_;
  Limiter name_limit_;
  std::atomic<bool> restore_off_;
  // The raw media key: written only before requests are served.
  std::string media_key_;
  // Refused bot checks per client (own and shared) in a day, and of the
  // whole server in an hour while free checks run short.
  ClientLimit check_limit_;
  Limiter rejected_;
};

// A client text trimmed of surrounding white space and cut to at most
// max_bytes without splitting a character.
std::string clip_client_text(std::string_view s, size_t max_bytes);

}  // namespace vc::auth

// The WebAuthn relying party: registration and sign-in options for a site,
// and the checks of a browser's replies. Pure functions: a ceremony's
// session data is a record the caller keeps between begin and finish and
// hands back unchanged; stored passkeys come from and go to the caller.
//
// Every browser reply is network input: it is bounded in size before it is
// parsed, and anything malformed or failing a check is kRefused wrapping
// the reason ("that passkey didn't work here: client data type is ...").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "passkey/cose.h"
#include "passkey/site.h"

namespace vc::passkey {

inline const Sentinel kRefused{ErrorKind::Unauthenticated, "that passkey didn't work here"};
inline const Sentinel kNotVerified{ErrorKind::Invalid,
                                   "that passkey didn't ask for your fingerprint, face or PIN"};

// Replies above this are refused unread.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;
inline constexpr size_t kMaxCredentialIdBytes = 1023;
inline constexpr Duration kCeremonyLifetime = std::chrono::minutes(5);

enum class UserVerification { Preferred, Required };

// What a ceremony in progress must be finished against.
struct SessionData {
  std::string challenge;  // 32 random bytes
  std::string rp_id;
  std::string user_handle;               // add and confirm; empty for sign-in
  std::vector<std::string> allowed_ids;  // confirm: the credentials it may use
  UserVerification user_verification = UserVerification::Preferred;
  Time expires;
};

// A stored passkey as the checks need it (bytes as std::string).
struct StoredCredential {
  std::string id;
  std::string public_key;  // COSE key bytes as the authenticator sent them
  std::string transports;  // joined with ","
  int64_t sign_count = 0;
  bool backup_eligible = false;
};

// One person as a ceremony sees them.
struct Account {
  std::string handle;  // 32 random bytes, never the name or number
  std::string name;
  std::vector<StoredCredential> credentials;
};

// A new passkey from a registration.
struct Created {
  std::string credential_id;
  std::string public_key;
  std::string aaguid;
  std::string attestation_type;  // "none", "self" or "basic"
  std::string transports;
  uint32_t sign_count = 0;
  bool backup_eligible = false;
  bool backup_state = false;
  bool user_verified = false;
};

// What a successful assertion tells about the passkey that made it.
struct Used {
  std::string credential_id;
  uint32_t sign_count = 0;
  bool backup_state = false;
  bool user_verified = false;
  bool clone_warning = false;  // the counter did not move forward
};

// Options (the JSON member object a browser's create() or get() takes)
// and the session data to finish them against.
struct Begun {
  std::string options;
  SessionData session;
};

// The stored counter clamped to what an authenticator can report.
uint32_t clamp_count(int64_t stored);

Result<Begun> begin_add(const Site& site, const Account& account, Time now);
Result<Created> finish_add(const Site& site, const SessionData& session, std::string_view response,
                           Time now);
Result<Begun> begin_sign_in(const Site& site, Time now);
// lookup gets the raw credential id and the user handle of the reply; its
// error is wrapped in kRefused (the caller tells the cause apart itself).
using Lookup =
    std::function<Result<Account>(std::string_view credential_id, std::string_view user_handle)>;
struct SignedIn {
  Account account;
  Used used;
};
Result<SignedIn> finish_sign_in(const Site& site, const SessionData& session,
                                std::string_view response, const Lookup& lookup, Time now);
Result<Begun> begin_confirm(const Site& site, const Account& account, Time now);
// kNotVerified (before any signature work) when the authenticator did not
// verify the person.
Result<Used> finish_confirm(const Site& site, const Account& account, const SessionData& session,
                            std::string_view response, Time now);
// The raw credential id of an assertion reply; empty when it does not parse.
std::string credential_id_of(std::string_view response);

}  // namespace vc::passkey

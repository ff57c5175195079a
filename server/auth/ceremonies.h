// The pending WebAuthn ceremonies of every client, in memory only: begun by
// a start, taken once by its finish. The restore keys' ceremonies (kinds 4
// and 5) live here too, with their own challenge.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "passkey/relying_party.h"

namespace vc::auth {

struct User;

// An unknown, used, expired or mismatched ceremony token.
inline const Sentinel kCeremonyGone{ErrorKind::Conflict, "that took too long; try again"};

enum class CeremonyKind {
  SignIn = 1,
  Add = 2,
  Confirm = 3,
  RestoreEnrol = 4,
  RestoreSignIn = 5,
};

struct Ceremony {
  CeremonyKind kind = CeremonyKind::SignIn;
  // Restore-key ceremonies keep the server's id in id and no origin.
  passkey::Site site;
  int64_t user_id = 0;     // 0 for a sign-in ceremony
  std::string sign_in_id;  // "" for a sign-in ceremony
  passkey::SessionData data;
  std::string restore;  // a restore-key ceremony's 32-byte challenge
  Time expires;         // set by put
  uint64_t seq = 0;     // set by put
};

class CeremonyStore {
 public:
  // Per class: ceremonies tied to a sign-in, and those that are not.
  static constexpr size_t kPerClass = 2000;
  static constexpr Duration kLifetime = std::chrono::minutes(5);

  explicit CeremonyStore(Clock& clock) : clock_(clock) {}
  CeremonyStore(const CeremonyStore&) = delete;
  CeremonyStore& operator=(const CeremonyStore&) = delete;

  // Stores c (its expiry and order stamped here) under a new 64-hex token:
  // expired ones are swept first, the sign-in's previous ceremony of the
  // same kind is replaced, and a full class loses its oldest. A flood of
  // anonymous starts only ever pushes out anonymous ones.
  Result<std::string> put(Ceremony c);
  // The ceremony behind token, gone from the store whatever follows, when
  // it is live and matches kind, the site (id and origin) and, when given,
  // the person and their sign-in; kCeremonyGone otherwise.
  Result<Ceremony> take(std::string_view token, CeremonyKind kind, const passkey::Site& site,
                        const User* person);
  // Drops every pending ceremony of the person, of any kind.
  void forget_user(int64_t user_id);
  size_t size() const;

 private:
  struct SignInKind {
    std::string sign_in_id;
    CeremonyKind kind;
    bool operator==(const SignInKind&) const = default;
  };
  struct SignInKindHash {
    size_t operator()(const SignInKind& k) const {
      return std::hash<std::string>()(k.sign_in_id) ^ static_cast<size_t>(k.kind) * 0x9e3779b9;
    }
  };
  void remove_locked(const std::string& token);
  void sweep_locked(Time now);

  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Ceremony> pending_;                       // guarded by mu_
  std::unordered_map<SignInKind, std::string, SignInKindHash> by_sign_in_;  // guarded by mu_
  // Tokens in the order they were stored, per class (tied to a sign-in or
  // not): the oldest is first, and since every ceremony lives equally long
  // the expired ones are at the front.
  std::map<uint64_t, std::string> tied_, anonymous_;  // guarded by mu_
  uint64_t seq_ = 0;                                  // guarded by mu_
};

}  // namespace vc::auth

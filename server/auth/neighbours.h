// What the session operations of the sign-in service ask of the pending TV
// pairings and of the passkey state. Both keep their own lock, taken after
// the service's grant lock. Until pairing and passkeys exist the service
// holds the empty ones below, which have nothing to drop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vc::auth {

class Pairings {
 public:
  virtual ~Pairings() = default;
  // Forgets the pairings the account approved (its password changed, or it
  // was deleted).
  virtual void drop_approved_by(int64_t user_id) = 0;
  // Drops the expired pairings and gives the sign-ins (public ids) whose
  // approver asked to be signed out once the pairing was done.
  virtual std::vector<std::string> take_expired() = 0;
};

class PasskeyState {
 public:
  virtual ~PasskeyState() = default;
  // Forgets the account's pending ceremonies and confirmations by passkey.
  virtual void forget_user(int64_t user_id) = 0;
  // Forgets which sites hold passkeys (some may have gone).
  virtual void clear_site_cache() = 0;
};

class NoPairings final : public Pairings {
 public:
  void drop_approved_by(int64_t) override {}
  std::vector<std::string> take_expired() override { return {}; }
};

class NoPasskeyState final : public PasskeyState {
 public:
  void forget_user(int64_t) override {}
  void clear_site_cache() override {}
};

}  // namespace vc::auth

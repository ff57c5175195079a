// TV pairing by code: a device without a keyboard asks for a short code
// and polls with a secret only it holds; a person signed in elsewhere types
// the code and approves it; the device's next poll gets a device sign-in
// of that person. Pending pairings live in memory only; the secret is kept
// only as its SHA-256.
//
// Lock order: the service's grant lock, then mu_; mu_ is never held while
// the database is asked.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/neighbours.h"
#include "auth/service.h"
#include "base/context.h"
#include "base/error.h"

namespace vc::auth {

inline const Sentinel kPairingGone{ErrorKind::NotFound, "pairing code not found or expired"};
inline const Sentinel kPairingApproved{ErrorKind::Conflict, "pairing code already approved"};
inline const Sentinel kPairingFull{ErrorKind::Unavailable,
                                   "too many devices are pairing right now"};
inline const Sentinel kSignOutBrowserOnly{
    ErrorKind::PermissionDenied,
    "only a browser's sign-in can sign itself out when the device is signed in"};

inline constexpr std::string_view kPairAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr Duration kPairingLifetime = std::chrono::minutes(10);

// What callers see of a pending pairing.
struct Pairing {
  std::string code;
  Client client;   // kind "device"
  std::string ip;  // the starting client's address, "" when unknown
  Time expires_at;
  bool approved = false;
};

struct PairingStart {
  std::string code;
  std::string secret;  // handed to the device once, never stored
  Time expires_at;
};

struct PairingClaim {
  bool approved = false;  // false: still waiting, poll again
  User approver;
  Grant grant;
  bool approver_signed_out = false;
};

// Upper case, without spaces and hyphens; nothing else is mapped.
std::string normalize_pair_code(std::string_view code);
// The wrong-code key of a person: "pair:" and the name.
std::string pair_guess_key(std::string_view name);
// A request from another site's page: its starts count apart, with less
// room.
Context from_other_site(const Context& ctx);
bool is_from_other_site(const Context& ctx);

class PairingDesk final : public Pairings {
 public:
  static constexpr size_t kClientStarts = 10;
  static constexpr size_t kSharedStarts = 50;
  static constexpr size_t kCapacityHome = 500;
  static constexpr size_t kCapacityAway = 400;

  explicit PairingDesk(Service& service) : service_(service), clock_(service.clock()) {}

  // Needs no sign-in. Throttled per address (10, or 50 for a shared key,
  // in ten minutes); kPairingFull at capacity.
  Result<PairingStart> start(const Context& ctx, Client client);
  // For the session token in ctx (kNotSignedIn without a live one); a
  // wrong code counts as a failed sign-in of the person.
  Result<Pairing> pending(const Context& ctx, std::string_view code);
  // Approves as the signed-in person; with end_approver (browser sign-ins
  // only) that sign-in ends once the device is signed in, or when the code
  // runs out unclaimed.
  Result<Pairing> approve(const Context& ctx, std::string_view code, bool end_approver);
  // Needs no sign-in, only the secret. Under the grant lock: the
  // approver's sign-in is read first (a database failure keeps the
  // pairing), then the pairing is removed, so a secret is claimed once.
  Result<PairingClaim> claim(const Context& ctx, std::string_view secret);
  size_t size();

  // Pairings (the service calls these with the grant lock held).
  void drop_approved_by(int64_t user_id) override;
  std::vector<std::string> take_expired() override;

 private:
  struct Entry {
    Pairing pairing;
    std::string secret_hash;
    int64_t user_id = 0;
    std::string approver;  // the approving sign-in's public id
    bool end_approver = false;
  };
  void prune_locked(Time now);
  void remove_locked(const std::string& code);
  // Ends the sign-ins queued in ending_, on a context that outlives the
  // request; those that fail go back for the next run.
  void end_approvers(const Context& ctx);
  Result<User> signed_in(const Context& ctx);

  Service& service_;
  Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_code_;    // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_secret_;  // guarded by mu_
  std::unordered_map<std::string, std::deque<Time>> starts_;           // guarded by mu_
  std::vector<std::string> ending_;                                    // guarded by mu_
};

}  // namespace vc::auth

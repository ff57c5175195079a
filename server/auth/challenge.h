// The sign-in bot check as the sign-in service sees it, its fixed refusals,
// and the bound on bot checks running at once. The gate that talks to a
// provider implements Challenge; until one is installed no check is asked.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vc::auth {

// A token the provider refused (or one not even worth sending).
inline const Sentinel kChallengeFailed{
    ErrorKind::PermissionDenied, "the check that you are not a bot did not pass; try it again"};
// The provider cannot be reached.
inline const Sentinel kChallengeUnavailable{
    ErrorKind::Unavailable, "could not check that you are not a bot; try again in a minute"};
// The free allowance of the month is used up; the gate adds the cause after
// this text ("...: <cause>") and keeps the identity.
inline const Sentinel kChallengeOverQuota{ErrorKind::Unavailable,
                                          "the free checks for this month are used up"};

// Carried by a kChallengeFailed error for a token that was empty, of the
// wrong length or of the wrong letters, so nothing was sent: such refusals
// cost the provider nothing and so never count against the server-wide
// limiter.
struct NotShapedToken : ErrorDetail {
  static constexpr std::string_view kText = "not shaped like a token, so not sent";
};

class Challenge {
 public:
  virtual ~Challenge() = default;
  // A provider is set up and on: password sign-in and set-up need a check.
  virtual bool required() const = 0;
  // At least 80% of this month's free checks are used.
  virtual bool scarce() const = 0;
  // Success when the token passes; refusals are the errors above.
  virtual Status verify(const Context& ctx, std::string_view token, std::string_view client_ip) = 0;
};

class ChallengeAdmission;

// A held bot-check slot, given back when destroyed.
class ChallengeSlot {
 public:
  ChallengeSlot(ChallengeSlot&& other) noexcept;
  ChallengeSlot& operator=(ChallengeSlot&&) = delete;
  ChallengeSlot(const ChallengeSlot&) = delete;
  ChallengeSlot& operator=(const ChallengeSlot&) = delete;
  ~ChallengeSlot();

 private:
  friend class ChallengeAdmission;
  explicit ChallengeSlot(ChallengeAdmission* owner) : owner_(owner) {}
  ChallengeAdmission* owner_;
};

// At most 16 provider calls outstanding: a flood of sign-ins cannot pile up
// threads waiting on a slow provider.
class ChallengeAdmission {
 public:
  static constexpr int kMaxRunning = 16;
  // A slot, or a throttled error {1 s, "concurrent bot checks"}.
  Result<ChallengeSlot> admit();

 private:
  friend class ChallengeSlot;
  void give_back();

  std::mutex mu_;
  int active_ = 0;  // guarded by mu_
};

}  // namespace vc::auth

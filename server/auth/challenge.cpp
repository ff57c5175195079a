/*
 * Counts running bot checks: admit raises active_ and returns a slot whose destructor lowers it
 * through give_back.
 */
#include "auth/challenge.h"

#include <chrono>
#include <utility>

#include "auth/throttled.h"

namespace vc::auth {

// The source loses its owner, so its destructor gives nothing back and the slot is returned once.
ChallengeSlot::ChallengeSlot(ChallengeSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

ChallengeSlot::~ChallengeSlot() {
  if (owner_) owner_->give_back();
}

Result<ChallengeSlot> ChallengeAdmission::admit() {
  std::lock_guard lock(mu_);
  if (active_ >= kMaxRunning)
    return fail(throttled_error(std::chrono::seconds(1), "concurrent bot checks"));
  ++active_;
  return ChallengeSlot(this);
}

void ChallengeAdmission::give_back() {
  std::lock_guard lock(mu_);
  --active_;
}

}  // namespace vc::auth

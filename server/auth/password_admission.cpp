/*
 * Counts running password checks and their keys under one mutex. admit records both, and the slot
 * it returns undoes both through give_back when it is released, destroyed or assigned over, so the
 * admission object must outlive its slots.
 */
#include "auth/password_admission.h"

#include <chrono>
#include <utility>

#include "auth/throttled.h"

namespace vc::auth {

PasswordSlot::PasswordSlot(PasswordSlot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

PasswordSlot& PasswordSlot::operator=(PasswordSlot&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

PasswordSlot::~PasswordSlot() {
  release();
}

void PasswordSlot::release() {
  // Clearing owner_ first makes a second release do nothing.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back(key_);
}

Result<PasswordSlot> PasswordAdmission::admit(const Context& ctx, std::string_view key) {
  TRY(ctx.check());
  std::lock_guard lock(mu_);
  // Refused before anything is recorded, so a refusal has nothing to undo.
  if (active_ >= kMaxRunning || (!key.empty() && keys_.contains(key)))
    return fail(throttled_error(std::chrono::seconds(1), "concurrent password checks"));
  ++active_;
  if (!key.empty()) keys_.emplace(key);
  return PasswordSlot(this, std::string(key));
}

void PasswordAdmission::give_back(const std::string& key) {
  std::lock_guard lock(mu_);
  --active_;
  if (!key.empty()) keys_.erase(key);
}

}  // namespace vc::auth

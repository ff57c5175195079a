/*
 * Counts checks per UTC month in memory and saves the count now and then. add only marks the count
 * dirty under mu_, and flush writes it out later, so counting never waits for the store. A new
 * month needs no timer: count reports 0 once the month differs, and the next add resets the
 * fields.
 */
#include "challenge/meter.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vc::challenge {

bool scarce_count(int64_t count, int64_t free) {
  // With free 10000, a count of 8000 gives 800000 >= 800000 and is scarce; 7999 is not.
  return free > 0 && count * 100 >= free * 80;
}

std::string Meter::month_now() const {
  const Time t = clock_.now().utc();
  return fmt::format("{:04}-{:02}", t.year(), t.month());
}

void Meter::add() {
  const std::string m = month_now();
  std::lock_guard lock(mu_);
  if (m != month_) {
    month_ = m;
    count_ = 0;
  }
  ++count_;
  dirty_ = true;
}

int64_t Meter::count() const {
  const std::string m = month_now();
  std::lock_guard lock(mu_);
  return month_ == m ? count_ : 0;
}

bool Meter::scarce() const {
  return scarce_count(count(), free_);
}

Status Meter::load(const Context& ctx) {
  if (!store_) return ok();
  const std::string value = TRY(store_->get(ctx, key_, ""));
  if (value.empty()) return ok();
  const auto blank = value.find(' ');
  std::optional<int64_t> n;
  if (blank != std::string::npos) n = parse_int(std::string_view(value).substr(blank + 1));
  if (!n || *n < 0)
    return fail(ErrorKind::Invalid, fmt::format("saved check count {}", quote(value)));
  const std::string month = value.substr(0, blank);
  if (month != month_now()) return ok();
  std::lock_guard lock(mu_);
  // This replaces the count in memory, so load belongs before the first add.
  month_ = month;
  count_ = *n;
  return ok();
}

Status Meter::flush(const Context& ctx) {
  if (!store_) return ok();
  std::lock_guard write(write_mu_);
  std::string value;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return ok();
    // Cleared before the write, so an add during it sets the flag again and the next flush saves
    // that check.
    dirty_ = false;
    value = fmt::format("{} {}", month_, count_);
  }
  if (auto st = store_->set(ctx, key_, value); !st) {
    std::lock_guard lock(mu_);
    dirty_ = true;
    return st;
  }
  return ok();
}

void Meter::run(const Context& ctx) {
  if (!store_) return;
  while (!ctx.wait_for(kFlushEvery)) {
    // A failed save stays dirty and is tried again next minute.
    (void)flush(ctx);
  }
}

}  // namespace vc::challenge

/*
 * Paces writers against two token buckets, one shared and one per flow, and keeps a separate
 * ledger of booked bandwidth. A writer joins a flow and calls take before each piece; take pays
 * from both buckets, or sleeps and tries again. update, join and leave replace the signal that
 * sleepers hold, so they recompute their share. Bookings never touch the buckets: they decide only
 * what reserve and available answer. Methods ending in _locked need mu_ held by the caller.
 */
#include "upload/limiter.h"

#include <algorithm>
#include <cmath>

namespace vc::upload {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The wait, in whole nanoseconds rounded up, until a bucket holding tokens
// can give n bytes at bps.
int64_t wait_nanos_for(double n, double tokens, int64_t bps) {
  // bps must be above 0. For 16384 bytes with 4096 tokens at 1000000 bps, 12288 are missing: 98304
  // bits, so 98304000 ns.
  const double missing = std::max(0.0, n - tokens);
  return static_cast<int64_t>(std::ceil(missing * 8.0 * 1e9 / static_cast<double>(bps)));
}

}  // namespace

// Booking and FlowTicket: move-only guards.

Booking::Booking(Booking&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)),
      key_(std::move(other.key_)),
      serial_(other.serial_),
      before_(other.before_) {}

Booking& Booking::operator=(Booking&& other) noexcept {
  if (this != &other) {
    // Gives back the booking held so far; overwriting the fields first would lose the key and
    // serial that put_back needs.
    release();
    limiter_ = std::exchange(other.limiter_, nullptr);
    key_ = std::move(other.key_);
    serial_ = other.serial_;
    before_ = other.before_;
  }
  return *this;
}

void Booking::release() {
  // Clearing limiter_ first makes a second call, or the destructor after it, do nothing. The
  // pointer is bare, so the limiter must outlive its bookings.
  if (Limiter* l = std::exchange(limiter_, nullptr)) l->put_back(key_, serial_, before_);
}

FlowTicket::FlowTicket(FlowTicket&& other) noexcept
    : limiter_(std::exchange(other.limiter_, nullptr)), key_(std::move(other.key_)) {}

FlowTicket& FlowTicket::operator=(FlowTicket&& other) noexcept {
  if (this != &other) {
    leave();
    limiter_ = std::exchange(other.limiter_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void FlowTicket::leave() {
  if (Limiter* l = std::exchange(limiter_, nullptr)) l->leave(key_);
}

// Limiter.

void Limiter::Bucket::refill(SteadyTime now, int64_t bps) {
  if (!last) {
    tokens = kBucketBytes;
  } else {
    const double secs = std::chrono::duration<double>(now - *last).count();
    // 0.125 turns bits into bytes: 10 ms at 8000000 bps adds 10000. The cap keeps an idle flow
    // from saving up more than one burst.
    tokens = std::min(kBucketBytes, tokens + secs * static_cast<double>(bps) * 0.125);
  }
  last = now;
}

Limiter::Limiter(Clock& clock)
    : clock_(clock),
      changed_(std::make_shared<CancelSource>(Context::background())),
      started_(clock.now()) {}

std::unique_ptr<Limiter> Limiter::New(int64_t ceiling_bps, bool enforce, Clock& clock) {
  std::unique_ptr<Limiter> l(new Limiter(clock));
  l->update(ceiling_bps, enforce);
  return l;
}

void Limiter::fire_locked() {
  // Sleepers hold their own reference to the old source. It has to be replaced, as an ended one
  // would not hold back later waits.
  changed_->cancel();
  changed_ = std::make_shared<CancelSource>(Context::background());
}

void Limiter::update(int64_t ceiling_bps, bool enforce) {
  std::lock_guard lock(mu_);
  bps_ = std::max<int64_t>(0, ceiling_bps);
  enforce_ = enforce;
  ++generation_;
  ++policy_revision_;
  // An empty last makes the next refill fill the bucket. Bookings stay, even when they exceed the
  // new ceiling.
  all_ = Bucket{};
  for (auto& [key, f] : flows_) f.bucket = Bucket{};
  fire_locked();
}

int64_t Limiter::flow_rate_locked(const Flow& f) const {
  int64_t views = 0;
  int64_t downloads = 0;
  for (const auto& [key, other] : flows_) (other.kind == FlowKind::Download ? downloads : views)++;
  int64_t rate = 0;
  if (f.kind == FlowKind::View) {
    // Downloads together get a tenth while anyone views. At 10000000 with three views and two
    // downloads, a view gets 3000000 and a download 500000.
    rate = (bps_ - (downloads > 0 ? bps_ / 10 : 0)) / std::max<int64_t>(views, 1);
  } else {
    // downloads is at least 1 here because f is itself an entry of flows_.
    rate = views > 0 ? bps_ / 10 / downloads : bps_ / std::max<int64_t>(downloads, 1);
  }
  // A tiny ceiling can divide down to 0, which wait_nanos_for could not divide by.
  return std::max<int64_t>(rate, 1);
}

Status Limiter::take(const Context& ctx, const std::string& key, size_t n) {
  const double want = static_cast<double>(n);
  for (;;) {
    TRY(ctx.check());
    Signal wake;
    int64_t wait = 0;
    {
      std::lock_guard lock(mu_);
      // Looked up afresh on each pass, since the flow, the policy and the shares can change during
      // a sleep.
      auto it = flows_.find(key);
      if (it == flows_.end() || !enforce_ || bps_ == 0) return {};
      Flow& f = it->second;
      const int64_t rate = flow_rate_locked(f);
      const SteadyTime now = clock_.steady_now();
      all_.refill(now, bps_);
      f.bucket.refill(now, rate);
      // Both buckets must cover the piece before either pays, so a flow short of its own tokens
      // does not drain the shared ones.
      if (want <= all_.tokens && want <= f.bucket.tokens) {
        all_.tokens -= want;
        f.bucket.tokens -= want;
        paced_ += static_cast<int64_t>(n);
        return {};
      }
      // The slower bucket decides. One byte missing at 100000000 bps needs 80 ns, which is raised
      // to 1000.
      wait = std::max({wait_nanos_for(want, all_.tokens, bps_),
                       wait_nanos_for(want, f.bucket.tokens, rate), int64_t{1000}});
      // Copied under the lock that covered the calculation, so a later change ends this very
      // signal.
      wake = changed_;
    }
    // Never wait holding the mutex: the wait ends at its time, when the
    // policy or the flows change, or when the client leaves.
    CancelSource waiter(ctx);
    auto on_wake = wake->context().on_done([&waiter] { waiter.cancel(); });
    const SteadyTime before = clock_.steady_now();
    (void)clock_.sleep(waiter.context(), Duration(wait));
    // Measured, because a wake can cut the sleep short.
    const auto waited = clock_.steady_now() - before;
    std::lock_guard lock(mu_);
    wait_nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
  }
}

int64_t Limiter::flow_rate(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end() || !enforce_ || bps_ == 0) return 0;
  return flow_rate_locked(it->second);
}

void Limiter::record(size_t n) {
  const int64_t s = clock_.now().unix();
  std::lock_guard lock(mu_);
  delivered_ += static_cast<int64_t>(n);
  // The second modulo keeps the slot in range for negative seconds: -5 gives 27.
  const size_t slot = static_cast<size_t>(((s % 32) + 32) % 32);
  if (sec_[slot] != s) {
    sec_[slot] = s;
    bytes_[slot] = 0;
  }
  bytes_[slot] += static_cast<int64_t>(n);
}

Snapshot Limiter::snapshot() {
  const Time now = clock_.now();
  const int64_t current = now.unix();
  const int64_t since = now.unix() - started_.unix();
  const int64_t window = std::clamp<int64_t>(since, 1, 30);
  std::lock_guard lock(mu_);
  Snapshot s{.configured_bps = bps_,
             .enforcing = enforce_,
             .delivered_bytes = delivered_,
             .paced_bytes = paced_,
             .wait_nanos = wait_nanos_,
             .generation = generation_,
             .policy_revision = policy_revision_};
  for (size_t i = 0; i < sec_.size(); ++i) {
    // At second 100 with a window of 30, seconds 71 to 100 count. The 32 slots exceed the window,
    // so these never share one.
    if (sec_[i] <= current && sec_[i] > current - window) s.delivered_bps += bytes_[i] * 8 / window;
  }
  for (const auto& [key, r] : reservations_) s.reserved_bps += r.bps;
  for (const auto& [key, f] : flows_)
    (f.kind == FlowKind::Download ? s.active_downloads : s.active_views)++;
  return s;
}

int64_t Limiter::available(std::string_view key) {
  std::lock_guard lock(mu_);
  if (!enforce_ || bps_ == 0) return 0;
  int64_t others = 0;
  for (const auto& [k, r] : reservations_)
    if (k != key) others += r.bps;
  return std::max<int64_t>(0, bps_ - others);
}

Result<Booking> Limiter::reserve(std::string_view key, int64_t bps) {
  if (key.empty() || bps <= 0) return Booking{};
  std::lock_guard lock(mu_);
  std::optional<Booking::Before> before;
  int64_t others = 0;
  for (const auto& [k, r] : reservations_) {
    if (k == key)
      before = Booking::Before{r.bps, r.serial};
    else
      others += r.bps;
  }
  // Subtracting avoids overflow in a sum. With a ceiling of 10000000 and 6000000 booked by others,
  // 4000000 just fits.
  if (enforce_ && bps_ > 0 && (bps > bps_ || bps_ - bps < others)) return fail(kNoCapacity);
  ++generation_;
  reservations_.insert_or_assign(std::string(key), Reservation{bps, generation_});
  return Booking(this, std::string(key), generation_, before);
}

void Limiter::put_back(const std::string& key, uint64_t serial,
                       std::optional<Booking::Before> before) {
  std::lock_guard lock(mu_);
  auto it = reservations_.find(key);
  // A release by key also ends here, as the entry is gone.
  if (it == reservations_.end() || it->second.serial != serial) return;
  // The old serial returns with the old rate, so the earlier booking can still release itself.
  if (before)
    it->second = Reservation{before->bps, before->serial};
  else
    reservations_.erase(it);
  ++generation_;
}

void Limiter::release(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = reservations_.find(key);
  if (it == reservations_.end()) return;
  reservations_.erase(it);
  ++generation_;
}

FlowTicket Limiter::join(std::string key, FlowKind kind) {
  std::lock_guard lock(mu_);
  auto [it, made] = flows_.try_emplace(key);
  if (made) it->second.kind = kind;
  ++it->second.requests;
  ++generation_;
  fire_locked();
  return FlowTicket(this, std::move(key));
}

void Limiter::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = flows_.find(key);
  if (it == flows_.end()) return;
  // The bucket goes with the last request, so a flow joined again starts with a full burst.
  if (--it->second.requests <= 0) flows_.erase(it);
  ++generation_;
  fire_locked();
}

}  // namespace vc::upload

// Pacing of media sent to clients away from home: one Limiter per server
// holds a token bucket for all remote traffic and one per flow (the requests
// of one client for one media item), bookings of bandwidth for streams about
// to start, and counters of what was delivered. Rates are bits per second;
// buckets and counters count bytes.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vc::upload {

constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// A booking that does not fit under the enforced ceiling.
inline const Sentinel kNoCapacity{ErrorKind::Unavailable,
                                  "remote upload limit cannot carry another stream"};

// A wrapped writer that took fewer bytes than it was given.
inline const Sentinel kShortWrite{ErrorKind::Internal, "short write"};

// What a token bucket holds at most, and the largest piece one write takes
// from it (half, so a piece always fits once the bucket has refilled).
inline constexpr double kBucketBytes = 32768;
inline constexpr size_t kChunkBytes = 16384;

// The limiter's state for the settings page and the activity view.
struct Snapshot {
  int64_t configured_bps = 0;
  int64_t reserved_bps = 0;
  int64_t delivered_bps = 0;  // averaged over up to the last 30 s
  bool enforcing = false;
  int64_t delivered_bytes = 0;
  int64_t paced_bytes = 0;
  int64_t wait_nanos = 0;
  int active_views = 0;
  int active_downloads = 0;
  uint64_t generation = 0;
  // Changes only when the policy changes (Update).
  uint64_t policy_revision = 0;
};
BOOST_DESCRIBE_STRUCT(Snapshot, (),
                      (configured_bps, reserved_bps, delivered_bps, enforcing, delivered_bytes,
                       paced_bytes, wait_nanos, active_views, active_downloads, generation,
                       policy_revision))

// Whether a flow is a background transfer (pictures, offline downloads) or
// someone watching.
enum class FlowKind { View, Download };

class Limiter;

// A booking of bandwidth; released when destroyed (or by release()), so a
// stream that ends by any path gives its share back.
class [[nodiscard]] Booking {
 public:
  Booking() = default;
  Booking(Booking&& other) noexcept;
  Booking& operator=(Booking&& other) noexcept;
  Booking(const Booking&) = delete;
  Booking& operator=(const Booking&) = delete;
  ~Booking() { release(); }
  // Puts back what the key had before this booking, unless a later booking
  // of the key replaced it. Once only.
  void release();
  // Leaves the booking in place for good: whoever owns the key releases it
  // by key (Limiter::release) when the stream ends.
  void keep() { limiter_ = nullptr; }

 private:
  friend class Limiter;
  struct Before {
    int64_t bps = 0;
    uint64_t serial = 0;
  };
  Booking(Limiter* limiter, std::string key, uint64_t serial, std::optional<Before> before) noexcept
      : limiter_(limiter), key_(std::move(key)), serial_(serial), before_(before) {}
  Limiter* limiter_ = nullptr;
  std::string key_;
  uint64_t serial_ = 0;
  std::optional<Before> before_;  // what the key had booked before
};

// A place in a flow; leaves it when destroyed.
class [[nodiscard]] FlowTicket {
 public:
  FlowTicket() = default;
  FlowTicket(FlowTicket&& other) noexcept;
  FlowTicket& operator=(FlowTicket&& other) noexcept;
  FlowTicket(const FlowTicket&) = delete;
  FlowTicket& operator=(const FlowTicket&) = delete;
  ~FlowTicket() { leave(); }
  void leave();
  const std::string& key() const { return key_; }
  Limiter* limiter() const { return limiter_; }

 private:
  friend class Limiter;
  FlowTicket(Limiter* limiter, std::string key) noexcept
      : limiter_(limiter), key_(std::move(key)) {}
  Limiter* limiter_ = nullptr;
  std::string key_;
};

// The upload policy as Settings shows and changes it: the Limiter, or the
// Off form of a server without one, which is left out and refuses a change.
class Policy {
 public:
  virtual ~Policy() = default;
  // ok while the policy can be shown and changed; the refusal when not.
  virtual Status usable() const = 0;
  virtual Snapshot snapshot() = 0;
  // Sets the policy: every bucket starts again with a full burst and every
  // waiting writer recomputes at once.
  virtual void update(int64_t ceiling_bps, bool enforce) = 0;
};

class Limiter final : public Policy {
 public:
  // ceiling_bps 0 (or less) means no ceiling. clock drives refills, waits
  // and the delivered-rate window; it must outlive the limiter.
  static std::unique_ptr<Limiter> New(int64_t ceiling_bps, bool enforce, Clock& clock);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Status usable() const override { return ok(); }
  void update(int64_t ceiling_bps, bool enforce) override;
  Snapshot snapshot() override;
  // What key may still book: 0 when not enforcing or without a ceiling.
  int64_t available(std::string_view key);
  // Books bps for key. Refused with kNoCapacity when enforcing and it does
  // not fit beside the other keys' bookings; an empty key or a rate of 0
  // books nothing.
  Result<Booking> reserve(std::string_view key, int64_t bps);
  // Drops key's booking, whoever made it.
  void release(std::string_view key);

  // Starts or joins the flow of key (an existing flow keeps its kind).
  FlowTicket join(std::string key, FlowKind kind);
  // Waits until n bytes (at most kChunkBytes) may go out for the flow; the
  // context's error when it ends first. Returns at once when not enforcing,
  // without a ceiling, or for a flow that does not exist.
  Status take(const Context& ctx, const std::string& key, size_t n);
  // The rate the flow of key is paced at now (0 when there is no such flow
  // or nothing is paced).
  int64_t flow_rate(std::string_view key);
  // Counts bytes delivered through a paced writer.
  void record(size_t n);

 private:
  struct Bucket {
    std::optional<std::chrono::steady_clock::time_point> last;  // none: never refilled
    double tokens = 0;
    void refill(std::chrono::steady_clock::time_point now, int64_t bps);
  };
  struct Flow {
    Bucket bucket;
    int requests = 0;
    FlowKind kind = FlowKind::View;
  };
  struct Reservation {
    int64_t bps = 0;
    uint64_t serial = 0;
  };
  // Fired (ended) and replaced whenever the policy or the set of flows
  // changes, waking every writer that waits.
  using Signal = std::shared_ptr<CancelSource>;

  explicit Limiter(Clock& clock);
  friend class Booking;
  friend class FlowTicket;
  void put_back(const std::string& key, uint64_t serial, std::optional<Booking::Before> before);
  void leave(const std::string& key);
  void fire_locked();
  int64_t flow_rate_locked(const Flow& f) const;

  Clock& clock_;
  std::mutex mu_;
  int64_t bps_ = 0;                                               // guarded by mu_
  bool enforce_ = false;                                          // guarded by mu_
  uint64_t generation_ = 0;                                       // guarded by mu_
  uint64_t policy_revision_ = 0;                                  // guarded by mu_
  Signal changed_;                                                // guarded by mu_
  Bucket all_;                                                    // guarded by mu_
  std::map<std::string, Flow, std::less<>> flows_;                // guarded by mu_
  std::map<std::string, Reservation, std::less<>> reservations_;  // guarded by mu_
  int64_t delivered_ = 0;                                         // guarded by mu_
  Time started_;
  std::array<int64_t, 32> sec_{};    // guarded by mu_
  std::array<int64_t, 32> bytes_{};  // guarded by mu_
  int64_t paced_ = 0;                // guarded by mu_
  int64_t wait_nanos_ = 0;           // guarded by mu_
};

}  // namespace vc::upload

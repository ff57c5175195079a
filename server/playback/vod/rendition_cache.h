// Shared renditions: when several plays of one file ask for the same output,
// each segment (or startup bundle) is made once and every play gets the same
// bytes. The cache makes a name's value on first request, in a production
// task of its own under the manager's context so that it outlives the viewer
// who asked; callers that arrive meanwhile follow that production; later
// callers within the time-to-live get the held bytes. Bytes are pinned while
// a caller uses them. The cache is bounded in bytes, in productions running
// at once and in callers waiting or holding pins.
//
// A value is named after the rendition key: the SHA-256 of every input that
// decides the output bytes (rendition_key), so two sessions share only when
// their files, settings and transcoder are the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/worker.h"
#include "playback/commands/spec.h"

namespace vc::playback {

class Manager;
class Session;

// The largest value one entry holds; a bigger one is never cached and the
// caller makes it for itself (serve_uncached).
inline constexpr int64_t kRenditionEntryLimit = 33'554'432;

// Recognised through wrapping: the cache is at its limit of productions or
// of callers waiting; the caller may try again shortly.
inline const Sentinel kErrRenditionBusy{ErrorKind::Busy, "rendition cache busy"};

struct RenditionLimits {
  int64_t max_bytes = 134'217'728;  // all cached values together
  int64_t max_flights = 8;          // productions running at once
  int64_t max_followers = 32;       // callers waiting plus pins held
  Duration ttl = std::chrono::minutes(5);
};

// A cache entry's production facts; zeros when the name is not cached.
struct RenditionPreparation {
  Duration production{0};
  Time produced_at;
};

using RenditionProducer = std::function<Result<std::string>(const Context&)>;
using RenditionValidator = std::function<Status(std::string_view)>;

namespace detail {
struct RenditionState;
struct RenditionEntry;
}  // namespace detail

// A value handed out by the cache, pinned until released. The bytes are
// shared with the cache and every other holder and stay valid after the
// release for as long as this object keeps them; copy what outlives it.
class Rendition {
 public:
  Rendition() = default;
  Rendition(Rendition&& o) noexcept = default;
  Rendition& operator=(Rendition&& o) noexcept;
  Rendition(const Rendition&) = delete;
  Rendition& operator=(const Rendition&) = delete;
  ~Rendition() { release(); }

  std::string_view bytes() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  const std::shared_ptr<const std::string>& shared_bytes() const { return data_; }
  // Unpins the entry; later calls do nothing.
  void release();

 private:
  friend class RenditionCache;
  std::shared_ptr<const std::string> data_;
  std::shared_ptr<detail::RenditionState> state_;
  std::shared_ptr<detail::RenditionEntry> entry_;
};

class RenditionCache {
 public:
  RenditionCache(RenditionLimits limits, Clock& clock);
  RenditionCache(const RenditionCache&) = delete;
  RenditionCache& operator=(const RenditionCache&) = delete;
  // Closes the cache and waits for its production tasks.
  ~RenditionCache();

  // The named value: held bytes, the running production's, or a new
  // production under parent (never under ctx: one caller leaving does not
  // end what others wait for; the last one leaving does).
  Result<Rendition> get(const Context& ctx, const Context& parent, const std::string& name,
                        RenditionProducer producer, RenditionValidator validator);
  // Forgets every unused entry handed out ttl or more before now.
  void sweep(Time now);
  // Refuses every later request, cancels the running productions and
  // forgets everything; holders keep their bytes.
  void close();
  RenditionPreparation preparation(const std::string& name) const;
  struct Counts {
    int64_t entries = 0;    // in production or cached
    int64_t bytes = 0;      // of the cached values
    int64_t flights = 0;    // productions running
    int64_t followers = 0;  // callers waiting for one
    int64_t pins = 0;
  };
  Counts counts() const;

 private:
  void produce(std::shared_ptr<detail::RenditionEntry> entry, std::string name,
               RenditionProducer producer, RenditionValidator validator);
  void spawn(std::function<void()> fn);

  std::shared_ptr<detail::RenditionState> state_;
  TaskSet tasks_;
};

// The error of a value over kRenditionEntryLimit: "playback temporary
// storage unavailable: rendition exceeds cache entry limit".
Error rendition_too_large();
// Whether a failed shared get should be made by the caller itself, outside
// the cache: the value is too large ever to be cached, or the producing
// session went away while this request and its viewer are still there.
bool serve_uncached(const Error& err, const Context& request, const Context& viewer);

// The rendition key of a Spec: the lower-case hex SHA-256 of the contract
// record (source and burn-in file facts, every output setting, the
// transcoder snapshot) as compact JSON.
Result<std::string> rendition_key(const Spec& spec);
// The contract record's JSON, the bytes rendition_key hashes.
Result<std::string> rendition_contract(const Spec& spec);

// A shared value through a session of the manager: bounded by the session's
// viewer (its end ends the wait with "playback session stopped" and gives
// back any pin), produced under the manager's context with a lease on the
// session, so a session stopped meanwhile lives until its production ends.
Result<Rendition> shared_rendition(const Context& ctx, Manager& m, const Session& s,
                                   const Context& viewer, const std::string& name,
                                   RenditionProducer producer, RenditionValidator validator);

}  // namespace vc::playback

// Reset of stalled media connections. A client that vanishes in the middle
// of a media response often leaves its TCP connection open: the server's
// bytes sit in the send queue and the handler (and the transcode feeding it)
// stays blocked until the kernel gives up many minutes later. While a media
// response is written, a watch samples the connection's send queue and, when
// bytes have waited for `after` with fewer than 4096 of them moving, resets
// the connection, so the handler's next write fails at once.
//
// The HTTP layer stores each accepted connection's descriptor in its
// connection context, then around a media handler:
//
//   ctx = stallreset::with_conn(ctx, socket.native_handle());   // per connection
//   auto watch = stallreset::start(req_ctx, 30s, [](const stallreset::Stall& s) {
//     vc::log::warn("reset stalled connection", {{"queued", s.queued}, {"idle", s.idle}});
//   });
//   run_handler(); flush();
//   watch.finish();  // also done by the destructor; harmless on no watch
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/log.h"

namespace vc::stallreset {

// The reading failure where the kernel gives no per-connection counters.
inline const Sentinel kErrNoReading{
    ErrorKind::Unsupported, "stallreset: this platform's kernel doesn't say what has moved"};

// Fewer bytes than this moving within `after` counts as no progress.
inline constexpr uint64_t kMinProgress = 4096;

// Reported when a connection is reset.
struct Stall {
  uint64_t queued = 0;            // bytes still waiting to be sent
  Duration idle{0};               // how long nothing (much) moved
  std::vector<log::Attr> detail;  // the kernel's extra facts
};

// One reading of a connection.
struct Sample {
  uint64_t queued = 0;     // waiting in the send queue
  uint64_t delivered = 0;  // moved so far; only grows
  bool valid = false;      // the reading succeeded
};

// The progress rules of one watch: stalled once data has been waiting for
// at least `after` while fewer than kMinProgress bytes moved. An empty queue
// or a failed reading starts the count again.
class Tracker {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  explicit Tracker(Duration after) : after_(after) {}
  bool observe(SteadyTime now, const Sample& s);
  Duration idle(SteadyTime now) const { return now - quiet_since_; }
  const Sample& last() const { return last_; }

 private:
  Duration after_;
  SteadyTime quiet_since_{};
  uint64_t moved_ = 0;
  Sample last_;
  bool sampled_ = false;
};

// The context with the accepted connection's descriptor stored; every
// request on that connection then carries it.
Context with_conn(const Context& ctx, int fd);

// A running watch; empty when nothing is watched. Finishing waits until the
// watching task has stopped using the connection.
class Watch {
 public:
  Watch() = default;
  Watch(Watch&&) noexcept;
  Watch& operator=(Watch&&) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  explicit operator bool() const { return state_ != nullptr; }
  // Ends the watch (after one last sample) and waits for its task.
  void finish();

  struct State;

 private:
  friend Watch start_with(const Context&, int, Duration, std::function<void(const Stall&)>,
                          std::function<Sample()>, std::function<std::vector<log::Attr>()>);
  std::shared_ptr<State> state_;
};

// Watches the connection of the request's context. No watch (silently) when
// the context holds no TCP connection or the platform gives no reading.
Watch start(const Context& ctx, Duration after, std::function<void(const Stall&)> report);

// The check period of a watch: after / 20, at least 1 ms.
Duration check_period(Duration after);

// Whether this build can watch at all.
bool supported();

}  // namespace vc::stallreset

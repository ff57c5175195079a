// Whether YouTube trailers are offered: read per request by the security
// headers and movie pages, changed from Settings. Safe from any thread.
// The trailer refresher owns the one switch and is woken when it turns on.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vc::trailers {

// The switch as Settings reads and turns it: the refresher's YouTubeSwitch,
// or the Off form of a server without one, which is off and refuses a
// change.
class YouTubeChoice {
 public:
  virtual ~YouTubeChoice() = default;
  virtual bool on() const = 0;
  // ok while the switch can be turned; the refusal when it cannot.
  virtual Status usable() const = 0;
  // The previous value, so a caller can tell whether it changed.
  virtual bool exchange(bool on) = 0;
};

class YouTubeSwitch final : public YouTubeChoice {
 public:
  // turned_on runs, on the changing thread, each time the switch goes from
  // off to on; it must not block.
  explicit YouTubeSwitch(bool on, std::function<void()> turned_on = {})
      : on_(on), turned_on_(std::move(turned_on)) {}
  bool on() const override { return on_.load(std::memory_order_relaxed); }
  Status usable() const override { return ok(); }
  bool exchange(bool on) override {
    const bool was = on_.exchange(on, std::memory_order_relaxed);
    if (on && !was && turned_on_) turned_on_();
    return was;
  }

 private:
  std::atomic<bool> on_;
  const std::function<void()> turned_on_;
};

// The stored "trailers.youtube": off only when it is exactly "0"; a missing
// or unreadable value keeps them on.
inline bool you_tube_on(std::string_view stored) {
  return stored != "0";
}

}  // namespace vc::trailers

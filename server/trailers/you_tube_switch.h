// Whether YouTube trailers are offered: read per request by the security
// headers and movie pages, changed from Settings. Safe from any thread.
// The trailer refresher owns the one switch and is woken when it turns on.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

namespace vc::trailers {

class YouTubeSwitch {
 public:
  // turned_on runs, on the changing thread, each time the switch goes from
  // off to on; it must not block.
  explicit YouTubeSwitch(bool on, std::function<void()> turned_on = {})
      : on_(on), turned_on_(std::move(turned_on)) {}
  bool on() const { return on_.load(std::memory_order_relaxed); }
  // The previous value, so a caller can tell whether it changed.
  bool exchange(bool on) {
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

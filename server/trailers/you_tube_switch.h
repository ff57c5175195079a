// Whether YouTube trailers are offered: read per request by the security
// headers and movie pages, changed from Settings. Safe from any thread.
#pragma once

#include <atomic>
#include <string_view>

namespace vc::trailers {

class YouTubeSwitch {
 public:
  explicit YouTubeSwitch(bool on) : on_(on) {}
  bool on() const { return on_.load(std::memory_order_relaxed); }
  // The previous value, so a caller can tell whether it changed.
  bool exchange(bool on) { return on_.exchange(on, std::memory_order_relaxed); }

 private:
  std::atomic<bool> on_;
};

// The stored "trailers.youtube": off only when it is exactly "0"; a missing
// or unreadable value keeps them on.
inline bool you_tube_on(std::string_view stored) {
  return stored != "0";
}

}  // namespace vc::trailers

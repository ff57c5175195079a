// The pace of the send worker's Plex requests: at most one start every
// 200 ms, however many marks wait. Only requests made under a context the
// worker marked wait; the imports' and the send check's go at once.
#pragma once

#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace vc::plexsync {

// The worker's mark on the contexts of its passes.
Context as_send_worker(const Context& ctx);
bool is_send_worker(const Context& ctx);

class Pacer {
 public:
  static constexpr Duration kSpacing = std::chrono::milliseconds(200);
  // A spacing of 0 or less is the usual 200 ms.
  explicit Pacer(Clock& clock, Duration spacing = Duration{0});
  // Returns when a request under ctx may start: at once unless ctx carries
  // the worker's mark, else once the spacing since the last start passed.
  // The lock is never held while sleeping; an ended ctx is its error.
  Status pace(const Context& ctx);

 private:
  Clock& clock_;
  const Duration spacing_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // guarded by mu_
};

}  // namespace vc::plexsync

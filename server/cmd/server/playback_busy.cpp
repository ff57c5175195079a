/*
 * Looks for the first working session and stops there; null and finished entries are skipped.
 */
#include "cmd/server/playback_busy.h"

#include <algorithm>

namespace vc::cmd {

bool playback_busy(std::span<const std::shared_ptr<playback::Session>> sessions, Time now,
                   Duration idle_timeout) {
  const Duration recent = std::min(kRecentUse, idle_timeout);
  for (const auto& s : sessions) {
    if (!s || s->finished()) continue;
    if (s->run_active.load() || s->starting.load()) return true;
    // Strictly less: with a 60 s limit, exactly 60 s is idle.
    if (Duration{now.unix_nano() - s->last_used_ns()} < recent) return true;
  }
  return false;
}

}  // namespace vc::cmd

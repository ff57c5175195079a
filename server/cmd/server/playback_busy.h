// Whether the playback sessions the manager holds are doing work now, for
// the background jobs that give way to plays (the seek-thumbnail pass).
#pragma once

#include <memory>
#include <span>

#include "base/time.h"
#include "playback/sessions/session.h"

namespace vc::cmd {

// How long after its last use (a segment or file read) a session still
// counts as playing.
inline constexpr Duration kRecentUse = std::chrono::minutes(1);

// True while some session has an FFmpeg run going or starting, or was used
// within kRecentUse (within the idle timeout when that is shorter: past it
// the manager suspends or stops the session itself). A VOD session held
// suspended after its viewer left, for hours so that a return resumes at
// once, is not busy.
bool playback_busy(std::span<const std::shared_ptr<playback::Session>> sessions, Time now,
                   Duration idle_timeout);

}  // namespace vc::cmd

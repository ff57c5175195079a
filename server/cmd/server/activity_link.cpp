#include "cmd/server/activity_link.h"

namespace vc::cmd {

std::optional<activity::Transcode> PlaybackSessions::get(const std::string& session_id) {
  auto s = m_.get(session_id);
  if (!s || !*s) return std::nullopt;
  const playback::Session& session = **s;
  // The file position the encoder has reached: where the session starts,
  // plus where its current run starts, plus what the run has written.
  return activity::Transcode{
      .speed = session.speed(),
      .position_ms = session.start_ms + session.run_start.load() + session.out_ms()};
}

}  // namespace vc::cmd

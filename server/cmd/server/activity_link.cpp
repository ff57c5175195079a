#include "cmd/server/activity_link.h"

namespace vc::cmd {

std::optional<activity::Transcode> PlaybackSessions::get(const std::string& session_id) {
  auto s = m_.get(session_id);
  if (!s || !*s) return std::nullopt;
  const playback::Session& session = **s;
  // The file position the encoder has reached: where the session starts,
  // plus where its current run starts, plus what the run has written.
  const playback::Preparation p = (*s)->preparation();
  activity::Preparation prepared{.playlist = p.playlist,
                                 .requested_end_ms = p.requested_end_ms,
                                 .lead_ms = p.lead_ms,
                                 .paused = p.paused,
                                 .progress_seen = p.progress_seen};
  for (const playback::PreparedRange& r : p.ranges)
    prepared.ranges.push_back({.start_ms = r.start_ms, .end_ms = r.end_ms});
  return activity::Transcode{
      .speed = session.speed(),
      .position_ms = session.start_ms + session.run_start.load() + session.out_ms(),
      .preparation = std::move(prepared)};
}

}  // namespace vc::cmd

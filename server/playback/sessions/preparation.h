// How much of a file a converting session has prepared and how far ahead
// of the player it is, for the activity view: event and VOD sessions in
// one record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vc::playback {

struct PreparedRange {
  int64_t start_ms = 0;  // file time
  int64_t end_ms = 0;
  bool operator==(const PreparedRange&) const = default;
};

struct Preparation {
  std::string playlist;                     // "event", "vod", or "" for neither
  std::vector<PreparedRange> ranges;        // in file order
  std::optional<int64_t> requested_end_ms;  // how far the player asked; none before it asked
  std::optional<int64_t> lead_ms;           // prepared beyond that; none when it cannot be told
  bool paused = false;                      // no FFmpeg run works for the session
  bool progress_seen = false;
  bool operator==(const Preparation&) const = default;
};

// A VOD state's report from its live pieces ([start, end) µs, by start),
// the viewer's head (µs, 0 before any request) and its running runs:
// pieces within 25 ms of each other make one range.
Preparation vod_preparation(std::span<const std::pair<int64_t, int64_t>> pieces_us, int64_t head_us,
                            int live_runs);

// An event session's report from its session start and the event state's
// evicted, prepared and served ends (session time, ms).
struct EventFacts {
  int64_t start_ms = 0;
  int64_t evicted_ms = 0;
  int64_t prepared_ms = 0;
  int64_t served_ms = 0;
  bool run_active = false;
  bool finished = false;  // the session's done signal closed
};
Preparation event_preparation(const EventFacts& facts);

}  // namespace vc::playback

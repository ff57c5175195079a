// What an event play asks of the service that owns it: its tasks, storage
// and process slots, the FFmpeg it runs and what FFmpeg tells of a growing
// recording. The manager is the one host; an event play knows it only
// through this, as a VOD play's segment sources know theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "hwdevice/hwcaps.h"
#include "playback/sessions/slots.h"

namespace vc::playback {

class Session;

// The time from from_us to us, both read on a transport stream's clock,
// 33 bits of 90 kHz ticks that wrap every 26.5 hours: FFmpeg reads each
// input's times on from its own first packet, so one instant read from
// inputs opened either side of a wrap lies a wrap apart. The nearer
// reading is the one meant.
inline int64_t stream_clock_since_us(int64_t us, int64_t from_us) {
  constexpr int64_t kWrapUs = ((int64_t{1} << 33) * 1'000'000 + 45'000) / 90'000;
  int64_t d = (us - from_us) % kWrapUs;
  if (d > kWrapUs / 2) d -= kWrapUs;
  if (d <= -kWrapUs / 2) d += kWrapUs;
  return d;
}

class EventHost {
 public:
  virtual ~EventHost() = default;

  virtual const log::Logger& log() const = 0;
  // The FFmpeg program the runs start.
  virtual const std::string& ffmpeg() const = 0;
  virtual hwdevice::Capabilities current_caps() const = 0;
  // Runs fn on the host's task set, which its shutdown waits for.
  virtual void spawn(std::function<void()> fn) = 0;
  // kErrStorageUnavailable when the temporary storage has no room.
  virtual Status admit_storage() = 0;
  // Counts a run of the session against the process limit; false when it
  // is full, the refusal then being too_many().
  virtual bool reserve_run(Session& s) = 0;
  virtual Error too_many() const = 0;
  // A process slot for one run, given back by the release.
  virtual Result<ProcessSlots::Release> acquire(const Context& ctx) = 0;

  // The first video packet a run of copied video keeps from the transport
  // stream `in`, or with at_or_after_us the first keyframe showing then or
  // later on the stream's own clock (µs: when it shows, on that clock; when
  // it decodes, from the input's start as a run mapping the sound at
  // audio_index counts it), reading no more of it than FFmpeg needs; what
  // was read is appended to `read`, for the run to be given again.
  struct GrowingPicture {
    int64_t stream_us = 0;
    int64_t decode_from_input_us = 0;
    int64_t input_start_us = 0;  // where FFmpeg counts the input's 0, on the stream's clock
  };
  virtual Result<GrowingPicture> growing_first_picture(
      const Context& ctx, io::Reader& in, std::string& read, int audio_index,
      std::optional<int64_t> at_or_after_us = {}) = 0;
  // The last picture of the transport stream `in` that shows at or before
  // at_us on the stream's own clock (µs, on that clock), from its first
  // keyframe on, reading no further than where pictures decode past
  // at_us; what was read is appended to `read`, for the run to be given
  // again.
  virtual Result<int64_t> growing_picture_at_or_before(const Context& ctx, io::Reader& in,
                                                       std::string& read, int64_t at_us) = 0;
  // The earliest picture or sound packet of a recording read from its
  // first byte, µs on its stream's own clock: where its clock starts.
  virtual Result<int64_t> growing_origin_us(const Context& ctx, io::Reader& in) = 0;
};

}  // namespace vc::playback

// The live session worker: one per session, from its start to its end. It
// takes a process slot, opens the tuner stream, inspects it when the player
// described itself, chooses the plan, feeds the stream into one ffmpeg that
// writes a sliding HLS window into the session's folder, publishes every
// new playlist, turns the session "playing" once enough media is there and
// fails it when the stream stalls, the encoder dies or the folder grows too
// large. Every way out removes the folder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "hwdevice/hwcaps.h"
#include "livetv/sessions.h"
#include "playback/sessions/manager.h"
#include "playback/sessions/start_timing.h"

namespace vc::livetv {

// How long a session may take to play, and how long the playlist may stay
// unchanged once it runs.
inline constexpr Duration kStartDeadline = std::chrono::seconds(20);
inline constexpr Duration kStallLimit = std::chrono::seconds(20);
inline constexpr Duration kPublishTick = std::chrono::milliseconds(250);

struct WorkerOptions {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  std::string dir;  // the live cache folder: one sub-folder per session id
  // The tuner stream of a session (address, device id, stream path), read
  // under the session's context.
  std::function<Result<std::unique_ptr<io::Reader>>(const Context&, const LiveSession&)> open;
  // The process slot (the playback manager's live reservation); absent: none needed.
  std::function<Result<std::unique_ptr<playback::LiveReservation>>(const Context&)> reserve;
  // The transcoder's capabilities, waited for under the session's context
  // (the playback manager's detection); absent: the software defaults,
  // which know no zscale filter.
  std::function<hwdevice::Capabilities(const Context&)> capabilities;
  // The H.264 encoder of a conversion from those capabilities; absent
  // gives "libx264".
  std::function<std::string(const Context&, bool has_profile, const hwdevice::Capabilities&)>
      encoder;
  // Keeps the start's timing (the playback manager's log of recent
  // starts); absent: only logged.
  std::function<void(playback::StartRecord)> record_start;
  // kStartDeadline, kStallLimit and kInspectBudget unless set: a test of
  // what a session plays, not of how fast, gives a busy machine longer.
  Duration start_deadline = kStartDeadline;
  Duration stall_limit = kStallLimit;
  Duration inspect_budget = kInspectBudget;
};

// A live start at or above this is logged as slow.
inline constexpr Duration kSlowLiveStart = std::chrono::seconds(9);

// The reason a live reservation's refusal gives.
std::string_view reservation_reason(const Error& err);
// The reason a failed tuner opening gives: the tuner's stream code, else
// "tuner_unavailable".
std::string reason_of_open(const Error& err);
// The height and bit rate caps of a quality step ("1080", ...); unknown
// steps have none.
struct QualityCaps {
  int64_t height = 0;
  int64_t bitrate = 0;
};
QualityCaps quality_caps(std::string_view quality);

// The worker as the registry runs it.
class LiveWorker {
 public:
  explicit LiveWorker(WorkerOptions opts) : opts_(std::move(opts)) {}
  void run(Sessions& reg, const std::shared_ptr<LiveSession>& s) const;

 private:
  WorkerOptions opts_;
};

}  // namespace vc::livetv

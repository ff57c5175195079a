// The keyframe of one file at or before, or at or after, a time, found by
// asking FFprobe for a narrow window of video packets instead of indexing
// the whole file; and the placement of an event play's start on one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "memo/memo.h"
#include "probe/probe.h"

namespace vc::playback {

inline const Sentinel kErrNoKeyframeNear{ErrorKind::NotFound, "no keyframe near that time"};

struct Keyframe {
  int64_t us = 0;       // presentation time, µs from the file's start time
  int64_t lead_us = 0;  // how far its decode time lies before that; 0 when not earlier
  bool operator==(const Keyframe&) const = default;
};

// Times are µs from the file's start time.
class KeyframeFinder {
 public:
  virtual ~KeyframeFinder() = default;
  // The first keyframe within the 20 s from t, or kErrNoKeyframeNear.
  virtual Result<Keyframe> at_or_after(const Context& ctx, int64_t t_us) = 0;
  // The last keyframe at or before t, at most 12 s before it, or
  // kErrNoKeyframeNear.
  virtual Result<Keyframe> at_or_before(const Context& ctx, int64_t t_us) = 0;
  // The time of the last picture shown at or before t, in the GOP of the
  // keyframe at or before it (kErrNoKeyframeNear as that look-up). A finder
  // that lists no picture but keyframes gives that keyframe's time.
  virtual Result<int64_t> picture_at_or_before(const Context& ctx, int64_t t_us) {
    auto key = at_or_before(ctx, t_us);
    if (!key) return fail(std::move(key).error());
    return key->us;
  }
};

// What the finder needs of FFprobe; the prober gives it, tests a fake.
class PacketSource {
 public:
  virtual ~PacketSource() = default;
  virtual Result<int64_t> start_time(const Context& ctx, const std::string& path) = 0;
  // Packets of the first video stream from the keyframe at or before from
  // (absolute µs) to at least to, in reading order; fn answers false to stop.
  virtual Status video_packets(const Context& ctx, const std::string& path, int64_t from_us,
                               int64_t to_us,
                               const std::function<bool(const probe::Packet&)>& fn) = 0;
};

// The answers of recent look-ups by file version (path, size and
// modification time), so a play started again at the same place (a retry,
// a quality or track change, the next viewer) asks FFprobe nothing. "No
// keyframe near" is kept too; failures are not.
class NearKeyframes {
 public:
  explicit NearKeyframes(size_t max = 4096) : answers_(Duration(0), max) {}
  std::optional<std::optional<Keyframe>> get(const std::string& key) { return answers_.get(key); }
  void set(const std::string& key, std::optional<Keyframe> k) { answers_.set(key, k); }

 private:
  memo::Map<std::string, std::optional<Keyframe>> answers_;
};

// A finder over the prober; a known start time (µs) saves one FFprobe run.
// The prober, and the memo when given, must outlive the finder.
std::unique_ptr<KeyframeFinder> new_keyframe_finder(probe::Probes& prober, std::string path,
                                                    std::optional<int64_t> start_us,
                                                    NearKeyframes* memo = nullptr);
std::unique_ptr<KeyframeFinder> new_keyframe_finder(std::unique_ptr<PacketSource> source,
                                                    std::string path,
                                                    std::optional<int64_t> start_us,
                                                    NearKeyframes* memo = nullptr);

struct EventStartPlan {
  int64_t start_us = 0;               // where the play starts
  std::optional<Keyframe> first_end;  // the keyframe that ends the first run
  bool placed = false;                // false: no keyframe near the wanted start in time
  int64_t start_lead_us = 0;          // how far before start_us its keyframe decodes
};

// Looks up, at once and within the wait budget, the keyframe at or before
// the wanted start (only when it is above 0) and the one at or after the
// wanted start plus the look-ahead.
EventStartPlan event_start_plan(const Context& ctx, KeyframeFinder& finder, int64_t wanted_ms,
                                Duration look_ahead, Duration budget);

}  // namespace vc::playback

// A live ladder: one ffmpeg run turning a tuner's MPEG-TS into two H.264
// renditions ("low" and "high") and one stereo AAC rendition ("audio"), each
// a sliding fragmented-MP4 HLS window in the output's folder, under one
// master playlist. The server reads the renditions' playlists as ffmpeg
// rewrites them and publishes them only while the two video renditions stay
// aligned: the same segment numbers, durations and keyframe boundaries.
// Everything here runs on the producing session's worker task alone.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "livetv/live_plan.h"
#include "livetv/live_source.h"

namespace vc::livetv {

inline const Sentinel kErrFamilyStalled{ErrorKind::Internal,
                                        "live family member stopped advancing"};

// Bounds of what a ladder reads from its folder.
inline constexpr int64_t kMaxFamilyInit = 1 << 20;
inline constexpr int64_t kMaxFamilySegment = 8 << 20;
inline constexpr size_t kMaxFamilyWindow = 30;
// A member playlist unchanged this long, once the master exists, ends it.
inline constexpr Duration kFamilyStall = std::chrono::seconds(6);

// One video rendition.
struct LiveRung {
  std::string name;  // "low" or "high": the prefix of its files
  int64_t width = 0;
  int64_t height = 0;
  int64_t bitrate = 0;  // bit/s: target and maximum rate
  bool operator==(const LiveRung&) const = default;
};

// One parsed member playlist.
struct LiveWindow {
  int64_t first = -1;  // media sequence of the first listed segment
  std::vector<std::string> names;
  std::vector<double> durations;  // seconds
};

// The caption state the master announces.
enum class LiveCaptions { Unknown = 0, None = 1, Cc1 = 2 };

// The bandwidth a rung is announced with: twice its rate and the sound's.
int64_t rung_bandwidth(int64_t bitrate);

class LiveFamily {
 public:
  // Sizes the two rungs for the quality step from the source and the
  // player's limits: kErrSourceUnknown for a source a ladder cannot take,
  // kErrDeviceProfile when the limits leave too little.
  static Result<LiveFamily> create(const std::optional<LiveProfile>& profile,
                                   std::string_view quality, const SourceInfo& source);

  const std::array<LiveRung, 2>& rungs() const { return rungs_; }
  // The ffmpeg arguments (without the program) writing into folder.
  std::vector<std::string> args(std::string_view folder) const;
  // The master playlist; with_language adds the LANGUAGE attribute and the
  // caption state.
  std::string master_text(bool with_language, std::string_view low_codec,
                          std::string_view high_codec) const;
  // One poll: the master once the renditions are verified up to their
  // newest segments (none while ffmpeg has not written both yet), or the
  // failure that must end the output. `now` is a monotonic reading.
  Result<std::optional<std::string>> update(const std::string& folder, Time now);

  // Set by the worker before the first update.
  LivePlan sound;                // its effects go into the audio rendition's filter
  std::string language = "und";  // the master's LANGUAGE
  LiveCaptions captions = LiveCaptions::Unknown;

  // What the worker publishes after an update that returned a master.
  const std::map<std::string, std::string, std::less<>>& next() const { return next_; }
  const std::string& apple_next() const { return apple_next_; }
  bool advanced() const { return advanced_; }
  int64_t last() const { return last_; }

 private:
  LiveFamily() = default;

  std::array<LiveRung, 2> rungs_;
  std::map<std::string, std::string, std::less<>> next_;
  std::map<std::string, Time, std::less<>> updated_;
  std::map<std::string, std::string, std::less<>> pending_;
  std::array<std::string, 2> init_;
  std::optional<std::string> master_;
  std::string apple_next_;
  int64_t last_ = -1;
  bool advanced_ = false;
};

// Whether a name is one of a ladder's files: "low-", "high-" or "audio-"
// before "live.m3u8", "init.mp4" or "segment-" with nine digits and ".m4s".
bool live_family_name(std::string_view name);

// Reads a member playlist of the rendition; kErrSourceUnknown when it is
// malformed, lists another rendition's or out-of-order segments, or more
// than 30.
Result<LiveWindow> family_window(std::string_view playlist, std::string_view rendition);

// The whole of folder/name while ffmpeg may still write it: more than 0
// and at most limit bytes, else kErrSourceUnknown.
Result<std::string> read_family_file(const std::string& folder, std::string_view name,
                                     int64_t limit);

}  // namespace vc::livetv
